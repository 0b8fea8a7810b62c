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
    const QStringList arguments = CommandLine::ArgumentsOf(argc, argv);
    const CommandLineRequest request = CommandLine::Parse(arguments);
    // Help, the one-shot check and the commands for a running instance need no display.
    if (const std::optional<int> code = CommandLine::RunWithoutWindow(argc, argv, request))
        return *code;
    if (QString why; !CommandLine::DisplayAvailable(arguments, &why))
        return CommandLine::NoDisplay(arguments, why); // rather than the toolkit's abort
    QApplication application(argc, argv);
    ProgramInfo::NameTheApplication();
    return modMain::Main(application, request.action == CommandLineRequest::Show);
}
