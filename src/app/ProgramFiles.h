#pragma once

// Where the programs behind the command live, and how one starts another in its place. Plain C++
// without Qt: the command itself loads nothing but the C library.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

namespace ProgramFiles {

// The programs, in a folder of their own beside the command's (/usr/bin and /usr/libexec/mirobu,
// or the build's bin and libexec/mirobu).
inline constexpr char DesktopProgram[] = "mirobu-desktop"; // the tray program and its windows
inline constexpr char CommandProgram[] = "mirobu-cli";     // the one-shot commands, no display
inline constexpr char ProgramFolder[] = "/../libexec/mirobu/";
// Where a program finds the path of the command that started it.
inline constexpr char CommandVariable[] = "MIROBU_PROGRAM";

// Whether an argument names an option that the command program meets alone, as the command line
// reads options: with one dash or two, the value after "=" or in the next argument.
inline bool IsOneShotOption(std::string_view argument)
{
    if (argument.size() < 2 || argument[0] != '-')
        return false;
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    argument = argument.substr(0, argument.find('='));
    for (const std::string_view name :
         {"list", "autoconfig", "sign-in", "help", "help-all", "version", "h", "v"})
        if (argument == name)
            return true;
    return false;
}

// The program for these arguments (the first being the command's name). Only the arguments before
// a "--" are options.
inline const char* ProgramFor(int argc, char* const argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--")
            break;
        if (IsOneShotOption(argv[i]))
            return CommandProgram;
    }
    return DesktopProgram;
}

// The file of the running program, followed through links, or empty.
inline std::string OwnFile()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, size_t(length));
}

inline std::string FolderOf(const std::string& file)
{
    const std::string::size_type slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// Runs program in place of this process with the same arguments (the first, the name the user
// typed, kept), telling it which command it stands for. Returns only when that failed, with the
// exit status a shell gives a command it cannot run.
inline int Become(const std::string& program, const std::string& command, char* argv[])
{
    ::setenv(CommandVariable, command.c_str(), 1);
    ::execv(program.c_str(), argv);
    const int error = errno;
    std::fprintf(stderr, "%s: %s を起動できません: %s\n", argv[0] ? argv[0] : "mirobu",
                 program.c_str(), std::strerror(error));
    return 127;
}

} // namespace ProgramFiles
