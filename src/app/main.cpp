#include "app/CommandLine.h"
#include "app/modMain.h"
#include "platform/SessionBus.h"

#include <QApplication>

namespace {

void NameTheProgram()
{
    QCoreApplication::setApplicationName(QStringLiteral("Mirobu"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MIROBU_VERSION));
}

} // namespace

int main(int argc, char* argv[])
{
    SessionBus::PreventAutolaunch();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLineRequest request = CommandLine::Parse(arguments);
    if (request.NeedsNoWindow()) {
        // Help, the one-shot check and the commands for a running instance need no display.
        QCoreApplication application(argc, argv);
        NameTheProgram();
        if (const std::optional<int> code = CommandLine::Run(request))
            return *code;
    }
    if (QString why; !CommandLine::DisplayAvailable(arguments, &why))
        return CommandLine::NoDisplay(arguments, why); // rather than the toolkit's abort
    QApplication application(argc, argv);
    NameTheProgram();
    return modMain::Main(application, request.action == CommandLineRequest::Show);
}
