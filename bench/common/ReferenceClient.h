#pragma once

#include "common/Account.h"
#include "common/BenchEnvironment.h"
#include "common/Measure.h"

// Runs the reference client (poplib, or a fully pipelined client), one process per pass. Its times
// are taken by the script itself from the connection to the end of QUIT, so the interpreter's start
// is not counted.
class ReferenceClient
{
public:
    explicit ReferenceClient(ReferenceOptions options) : m_options(std::move(options)) {}

    // Ends the benchmark unless the pass saw this many messages.
    // Pipelined: every TOP in one write, the replies read as they come.
    enum class Ask { Headers, IdsOnly, Pipelined };
    Sample Pass(const Account& account, quint16 port, int expectedMessages, bool quickAck = false,
                Ask ask = Ask::Headers) const;
    // Runs the script given instead with the host, port, user and password and these arguments
    // after them; it prints the same line of JSON.
    Sample Run(const QString& script, const Account& account, quint16 port,
               const QStringList& arguments, int expectedMessages) const;

private:
    ReferenceOptions m_options;
};
