#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the program was asked to do on its command line.
struct CommandLineRequest
{
    enum Action {
        Start,    // no option: the program in the notification area
        Help,     // --help
        Version,  // --version
        List,     // --list [--json] [--config FILE]: one check, printed
        CheckNow, // --check-now: to the running instance, or start
        Show,     // --show: to the running instance, or start
        Quit,     // --quit: to the running instance
        SignIn,   // --sign-in N [--config FILE]: signs account N in with OAuth 2.0
        // --autoconfig ADDRESS [--json]: the settings found for an address, printed
        Autoconfig,
        BadUsage, // error says why
    };
    Action action = Start;
    bool json = false;
    QString configFile;
    int account = 0; // for SignIn, from 1
    QString address; // of --autoconfig
    QString error;

    // Whether the request is met without any window: it must then run without a display.
    bool NeedsNoWindow() const { return action != Start; }
};

namespace CommandLine {

// The arguments as main has them, in the locale's encoding.
QStringList ArgumentsOf(int argc, char* argv[]);

// Reads the arguments (the program's path first). The options of the toolkit itself (-style,
// -session and the like, which the session manager passes on a restart) are left to it.
CommandLineRequest Parse(const QStringList& arguments);

QString HelpText();
QString VersionText();

// Writes UTF-8 text to standard output or standard error at once.
void Print(const QString& text);
void PrintError(const QString& text);
// Without flushing: rows go out in blocks to a pipe, line by line to a terminal.
void PrintBuffered(const QString& text);
void Flush();

// Meets a request that needs no window (help, version, the one-shot check, a command to the
// running instance). Returns the exit code, or nothing when the program should start as usual
// after all (a command that finds no running instance to take it).
std::optional<int> Run(const CommandLineRequest& request);
// The same from main: makes the application object a command needs (no GUI) and runs it, when the
// request needs no window.
std::optional<int> RunWithoutWindow(int& argc, char* argv[], const CommandLineRequest& request);

// Whether the toolkit will find a display to open windows on, judged before it tries: without
// one it aborts the process. A display that is named but does not answer is no display. A
// platform named with -platform or QT_QPA_PLATFORM that needs no display (offscreen and the
// like) is taken at its word. When there is none, why says why.
bool DisplayAvailable(const QStringList& arguments, QString* why = nullptr);

// Says that no display is available, and why; returns the exit code of bad usage. It runs before
// any application object, so the program's name comes from the arguments.
int NoDisplay(const QStringList& arguments, const QString& why);

} // namespace CommandLine
