/*
 * Runs a Python mail client as a child process and turns its JSON line into a Sample. Pass
 * translates its choices into command-line options and hands them to Run with the configured
 * script; Run can also be called directly with another script. Wall and CPU time come from the
 * JSON, while the peak size comes from the file written by the wrapper of ProgramRun. Nothing is
 * kept between passes except the options.
 */
#include "common/ReferenceClient.h"

#include "common/ProgramRun.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

Sample ReferenceClient::Pass(const Account& account, quint16 port, int expectedMessages,
                             bool quickAck, Ask ask) const
{
    QStringList arguments;
    if (quickAck)
        arguments << QStringLiteral("--quickack");
    if (ask == Ask::IdsOnly)
        arguments << QStringLiteral("--uidl-only");
    if (ask == Ask::Pipelined)
        arguments << QStringLiteral("--pipelined");
    // Given only when the account names a CA file; without one the script gets no TLS option from
    // here.
    if (!account.caFile.isEmpty())
        arguments << QStringLiteral("--tls-ca") << account.caFile;
    return Run(m_options.script, account, port, arguments, expectedMessages);
}

Sample ReferenceClient::Run(const QString& script, const Account& account, quint16 port,
                            const QStringList& options, int expectedMessages) const
{
    const QStringList arguments = QStringList{script,
                                              QStringLiteral("--host"),
                                              account.host,
                                              QStringLiteral("--port"),
                                              QString::number(port),
                                              QStringLiteral("--user"),
                                              account.user,
                                              QStringLiteral("--password"),
                                              account.password} +
                                  options;
    // Under GNU time where there is one, which tells the interpreter's peak resident size.
    const QString peakFile = QDir::tempPath() + QStringLiteral("/mirobu-bench-reference-peak");
    // Removed first, so that a run without the wrapper finds no file and reports a peak of 0
    // instead of an older figure.
    QFile::remove(peakFile);
    QStringList command = ProgramRun::PeakMeasured(m_options.python, arguments, peakFile);
    if (command.isEmpty())
        command = QStringList{m_options.python} + arguments;
    QProcess python;
    // The script's error output goes straight to the benchmark's own, which keeps the captured
    // standard output pure JSON.
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(command.first(), command.mid(1));
    // The limit is ten minutes in milliseconds. A process that cannot be started also ends up
    // here, since the wait then returns false.
    if (!python.waitForFinished(10 * 60 * 1000) || python.exitStatus() != QProcess::NormalExit)
        Fail(QStringLiteral("the reference client did not run: %1 %2")
                 .arg(m_options.python, python.errorString()));
    const QByteArray output = python.readAllStandardOutput();
    const QJsonObject result = QJsonDocument::fromJson(output.trimmed()).object();
    // The default of -1 makes a missing count, or output that is not a JSON object, differ from
    // any real count, even from an expected 0.
    if (python.exitCode() != 0 ||
        result.value(QStringLiteral("messages")).toInt(-1) != expectedMessages)
        Fail(QStringLiteral("the reference client saw %1 messages instead of %2: %3")
                 .arg(result.value(QStringLiteral("messages")).toInt(-1))
                 .arg(expectedMessages)
                 .arg(QString::fromUtf8(output)));
    Sample sample{result.value(QStringLiteral("wall")).toDouble(),
                  result.value(QStringLiteral("cpu")).toDouble()};
    sample.peakKb = ProgramRun::PeakKilobytes(peakFile);
    return sample;
}
