#pragma once

#include "support/TempConfig.h"

#include <QString>
#include <QStringList>

#include <memory>

class QCommandLineParser;

// What every benchmark program sets up before Qt starts: the offscreen platform unless one is set
// (run-all.sh sets xcb, on a private display with a tray host), a fixed locale
// and a temporary configuration folder, so that nothing touches the user's settings or display.
class BenchEnvironment
{
public:
    BenchEnvironment();

private:
    std::unique_ptr<TempConfig> m_config;
};

// Ends the benchmark with a message: a benchmark whose run went wrong has no figures to give.
[[noreturn]] void Fail(const QString& why);

// The options of the benchmarks that run the Python reference client.
struct ReferenceOptions
{
    QString python;
    QString script;
};
void AddReferenceOptions(QCommandLineParser& parser);
ReferenceOptions ReadReferenceOptions(const QCommandLineParser& parser);

// Reads a positive number option; its default when absent.
int IntOption(const QCommandLineParser& parser, const QString& name, int fallback);
QList<int> IntListOption(const QCommandLineParser& parser, const QString& name,
                         const QList<int>& fallback);
