/*
 * Prepares the process for a benchmark and reads its command line. The constructor sets
 * environment variables that Qt reads when the application object is made, so a program creates it
 * before QApplication. The option readers need a parser that has already processed the arguments,
 * and a bad value ends the program through Fail() instead of falling back to a default.
 */
#include "common/BenchEnvironment.h"

#include "platform/MessageDialogs.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

BenchEnvironment::BenchEnvironment()
{
    // An empty value counts as unset here; a platform the caller has chosen stays.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LC_ALL", "C.UTF-8");
    qputenv("LANG", "C.UTF-8");
    // Even when run-all.sh has set a temporary configuration folder, the program makes its own.
    m_config = std::make_unique<TempConfig>();
    // No box can hold a benchmark up.
    MessageDialogs::Instance().SetScripted(true);
}

void Fail(const QString& why)
{
    std::fprintf(stderr, "benchmark failed: %s\n", why.toUtf8().constData());
    // std::exit() does not unwind the stack, so the destructors of the callers' local objects do
    // not run.
    std::exit(1);
}

void AddReferenceOptions(QCommandLineParser& parser)
{
    parser.addOption(
        {QStringLiteral("python"), QStringLiteral("Python interpreter."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("reference-script"),
                      QStringLiteral("The poplib reference client."), QStringLiteral("path")});
}

ReferenceOptions ReadReferenceOptions(const QCommandLineParser& parser)
{
    ReferenceOptions options;
    options.python = parser.value(QStringLiteral("python"));
    if (options.python.isEmpty())
        options.python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                             ? QStringLiteral("/usr/bin/python3")
                             : QStringLiteral("python3");
    options.script = parser.value(QStringLiteral("reference-script"));
    if (options.script.isEmpty())
        options.script = QStringLiteral(MIROBU_BENCH_SOURCE_DIR "/pop3_reference.py");
    return options;
}

int IntOption(const QCommandLineParser& parser, const QString& name, int fallback)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value <= 0)
        Fail(QStringLiteral("--%1 wants a positive number").arg(name));
    return value;
}

QList<int> IntListOption(const QCommandLineParser& parser, const QString& name,
                         const QList<int>& fallback)
{
    if (!parser.isSet(name))
        return fallback;
    QList<int> values;
    // "10,50" gives 10 and 50 in that order; "10,,50" fails, since the empty middle piece is not a
    // number.
    for (const QString& part : parser.value(name).split(u',')) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || value <= 0)
            Fail(QStringLiteral("--%1 wants positive numbers separated by commas").arg(name));
        values << value;
    }
    return values;
}
