// The command users run. It decides from the arguments alone which program does the work and
// starts it in its place: the one-shot commands go to a program that links neither the GUI nor the
// widgets, so that a check from a script costs no more than it needs; everything else goes to the
// desktop program, which also knows every command. A guess that is wrong costs only memory: the
// command program hands over to the desktop program whatever needs a window.

#include "app/ProgramFiles.h"

int main(int argc, char* argv[])
{
    const std::string command = ProgramFiles::OwnFile();
    const std::string program = ProgramFiles::FolderOf(command) + ProgramFiles::ProgramFolder +
                                ProgramFiles::ProgramFor(argc, argv);
    return ProgramFiles::Become(program, command, argv);
}
