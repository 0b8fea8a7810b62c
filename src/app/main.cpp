#include "app/CommandLine.h"
#include "app/ProgramFiles.h"
#include "app/modMain.h"
#include "platform/ProgramInfo.h"
#include "platform/SessionBus.h"

#include <QApplication>

// The desktop program: the tray, the windows, and every command of the command line as well.
int main(int argc, char* argv[])
{
    ProgramInfo::TakeLauncherPath(ProgramFiles::CommandVariable);
    SessionBus::PreventAutolaunch();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLineRequest request = CommandLine::Parse(arguments);
    if (request.NeedsNoWindow()) {
        // Help, the one-shot check and the commands for a running instance need no display.
        QCoreApplication application(argc, argv);
        ProgramInfo::NameTheApplication();
        if (const std::optional<int> code = CommandLine::Run(request))
            return *code;
    }
    if (QString why; !CommandLine::DisplayAvailable(arguments, &why))
        return CommandLine::NoDisplay(arguments, why); // rather than the toolkit's abort
    QApplication application(argc, argv);
    ProgramInfo::NameTheApplication();
    return modMain::Main(application, request.action == CommandLineRequest::Show);
}
