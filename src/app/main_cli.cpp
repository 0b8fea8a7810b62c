#include "app/CommandLine.h"
#include "app/ProgramFiles.h"
#include "platform/ProgramInfo.h"
#include "platform/SessionBus.h"

#include <QFile>

// The one-shot commands (the check printed by --list, --autoconfig, --sign-in, help and version)
// without the GUI and the widgets loaded. What needs a window after all goes to the desktop
// program, with the same arguments.
int main(int argc, char* argv[])
{
    ProgramInfo::TakeLauncherPath(ProgramFiles::CommandVariable);
    SessionBus::PreventAutolaunch();
    const CommandLineRequest request = CommandLine::Parse(CommandLine::ArgumentsOf(argc, argv));
    if (const std::optional<int> code = CommandLine::RunWithoutWindow(argc, argv, request))
        return *code;
    const std::string own = ProgramFiles::OwnFile();
    return ProgramFiles::Become(ProgramFiles::FolderOf(own) + '/' + ProgramFiles::DesktopProgram,
                                QFile::encodeName(ProgramInfo::ProgramPath()).toStdString(), argv);
}
