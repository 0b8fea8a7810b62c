/*
 * Turns the program's arguments into one request and carries out those that need no window. Parse
 * drops the toolkit's options, lets QCommandLineParser read the rest against the table in Options,
 * and then checks which options may go together. Run prints, calls a one-shot command, or sends a
 * command to the running instance; an empty result tells the caller to start the program normally.
 * DisplayAvailable and NoDisplay serve that normal start, working from the raw arguments and the
 * environment before an application object exists.
 */
#include "app/CommandLine.h"

#include "app/AutoconfigCommand.h"
#include "app/OneShotCheck.h"
#include "app/SignInCommand.h"
#include "platform/DisplayProbe.h"
#include "platform/InstanceChannel.h"
#include "platform/ProgramInfo.h"
#include "settings/SettingsFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <cstdio>

namespace {

// One row of the option table, used both to set up the parser and to lay out the help. An empty
// valueName makes the option a plain switch that takes no value.
struct OptionText
{
    QStringList names;
    QString valueName;
    QString description;
};

// These names are shared by the table, the checks in Parse and the messages to the running
// instance. Run sends check-now, show and quit as they stand here, so changing one also means
// changing the command list and the comparisons in InstanceCommands.
const QString ListName = QStringLiteral("list");
const QString JsonName = QStringLiteral("json");
const QString ConfigName = QStringLiteral("config");
const QString CheckNowName = QStringLiteral("check-now");
const QString ShowName = QStringLiteral("show");
const QString QuitName = QStringLiteral("quit");
const QString SignInName = QStringLiteral("sign-in");
const QString AutoconfigName = QStringLiteral("autoconfig");

// The descriptions say %1 where the settings file's path goes, which only the help text needs.
QList<OptionText> Options()
{
    // The order here is the order of the help text. An option that selects an action also needs an
    // entry in Parse's list of actions, or it would be accepted and then ignored.
    return {
        {{QStringLiteral("h"), QStringLiteral("help")},
         {},
         QStringLiteral("このヘルプを表示します")},
        {{QStringLiteral("v"), QStringLiteral("version")},
         {},
         QStringLiteral("バージョンを表示します")},
        {{ListName},
         {},
         QStringLiteral(
             "有効なアカウントを一度だけチェックし、メール一通を一行で表示して終了します")},
        {{JsonName},
         {},
         QStringLiteral("--list の結果を JSON Lines で、--autoconfig の結果を JSON で表示します")},
        {{ConfigName},
         QStringLiteral("ファイル"),
         QStringLiteral("--list と --sign-in が読む設定ファイル (省略時は %1)")},
        {{SignInName},
         QStringLiteral("番号"),
         QStringLiteral("その番号のアカウントを OAuth 2.0 でサインインさせます "
                        "(ブラウザが開きます)")},
        {{CheckNowName},
         {},
         QStringLiteral(
             "起動中の Mirobu にすぐメールをチェックさせます (起動していなければ起動します)")},
        {{ShowName},
         {},
         QStringLiteral("起動中の Mirobu のメール一覧を表示します (起動していなければ起動します)")},
        {{QuitName}, {}, QStringLiteral("起動中の Mirobu を終了させます")},
        {{AutoconfigName},
         QStringLiteral("アドレス"),
         QStringLiteral(
             "メールアドレスからアカウントの設定を探して表示します (ログインはしません)")},
    };
}

// Columns on a terminal: the wide characters of Japanese text take two.
int Width(const QString& text)
{
    // Everything from U+1100 up counts as two columns, which is close enough for the Japanese and
    // ASCII text of the table. "<ファイル>" is 1 + 8 + 1 = 10 columns though it has six characters.
    int width = 0;
    for (const QChar c : text)
        width += c.unicode() >= 0x1100 ? 2 : 1;
    return width;
}

// Gives the left column of the help: "-h, --help" for a switch with two names, "--config <ファイル>"
// for an option with a value. One-letter names get one dash, longer ones two.
QString OptionSyntax(const OptionText& option)
{
    QStringList names;
    for (const QString& name : option.names)
        names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
    QString syntax = names.join(QStringLiteral(", "));
    if (!option.valueName.isEmpty())
        syntax += QStringLiteral(" <") + option.valueName + u'>';
    return syntax;
}

// The toolkit's own options, which it takes out of the arguments when the program starts with
// its windows; each with whether a value follows it.
const QHash<QString, bool>& ToolkitOptions()
{
    // The flag decides whether WithoutToolkitOptions also drops the argument that follows. A wrong
    // true would swallow one of the program's own options; a wrong false would leave the value
    // behind as a surplus argument.
    static const QHash<QString, bool> options = {
        {QStringLiteral("platform"), true},
        {QStringLiteral("platformpluginpath"), true},
        {QStringLiteral("platformtheme"), true},
        {QStringLiteral("plugin"), true},
        {QStringLiteral("qwindowgeometry"), true},
        {QStringLiteral("qwindowicon"), true},
        {QStringLiteral("qwindowtitle"), true},
        {QStringLiteral("session"), true},
        {QStringLiteral("style"), true},
        {QStringLiteral("stylesheet"), true},
        {QStringLiteral("display"), true},
        {QStringLiteral("geometry"), true},
        {QStringLiteral("name"), true},
        {QStringLiteral("title"), true},
        {QStringLiteral("reverse"), false},
        {QStringLiteral("widgetcount"), false},
        {QStringLiteral("nograb"), false},
        {QStringLiteral("dograb"), false},
        {QStringLiteral("sync"), false},
    };
    return options;
}

QStringList WithoutToolkitOptions(const QStringList& arguments)
{
    // The program's path is kept unexamined because the parser skips the first argument; mid also
    // copes with an empty list.
    QStringList kept = arguments.mid(0, 1);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // After a bare "--" nothing is an option any more, so the rest is kept as it is, the
        // marker included.
        if (argument == QLatin1String("--")) {
            kept += arguments.mid(i);
            break;
        }
        // Plain words and a lone "-" are not options; Parse reports them later as surplus
        // arguments.
        if (argument.size() < 2 || !argument.startsWith(u'-')) {
            kept.append(argument);
            continue;
        }
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(u'=');
        // Without an equals sign the index is -1, and left(-1) gives the whole name. So
        // "-style=fusion" and "-style" both look up "style".
        const auto option = ToolkitOptions().constFind(name.left(equals));
        if (option == ToolkitOptions().constEnd()) {
            kept.append(argument);
            continue;
        }
        // "-style fusion" loses two arguments, "-style=fusion" and "-reverse" one. When the value
        // is missing at the very end, the index just runs past the list and the loop stops.
        if (*option && equals < 0)
            ++i; // its value
    }
    return kept;
}

// Starts from a fresh request, so nothing gathered before the error was found travels along with
// it.
CommandLineRequest Bad(const QString& error)
{
    CommandLineRequest request;
    request.action = CommandLineRequest::BadUsage;
    request.error = error;
    return request;
}

// The option a message of the parser is about: it names it between quotes.
QString QuotedName(const QString& message)
{
    const qsizetype start = message.indexOf(u'\'');
    const qsizetype end = message.lastIndexOf(u'\'');
    // Fewer than two quotes give an empty name instead of a wrong piece of the message.
    return start >= 0 && end > start ? message.mid(start + 1, end - start - 1) : QString();
}

// What a command to the running instance gives: 0 when it was done; 1, with the text, when the
// instance refused it ("Mirobu は終了するところです" to a second quit) or never answered.
int ExitCodeOf(const InstanceChannel::Result& result)
{
    // NotRunning has to be dealt with before this call, as Run does: here it would be taken for an
    // answer and its text printed as an error.
    if (result.status == InstanceChannel::Result::NoAnswer) {
        CommandLine::PrintError(QStringLiteral("起動中の Mirobu が応答しません\n"));
        return 1;
    }
    if (result.answer == QLatin1String("ok"))
        return 0;
    QString text = result.answer;
    // The prefix is eight characters with its space, so "refused X" prints as "X". An answer
    // without the prefix is printed whole.
    if (text.startsWith(QLatin1String("refused ")))
        text = text.mid(8);
    CommandLine::PrintError(text + u'\n');
    return 1;
}

// The value of a toolkit option that takes one ("-platform xcb", "--platform=xcb"), or an empty
// text when it is not given; the last one counts.
QString ToolkitValue(const QStringList& arguments, const QString& name, bool withEquals)
{
    QString value;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        // One dash or two are both accepted, as in WithoutToolkitOptions. The scan goes on after a
        // match, which is how a later option replaces an earlier one.
        for (const QString& option : {u'-' + name, QStringLiteral("--") + name}) {
            // A name in last place has no value after it and leaves the earlier result alone.
            if (argument == option && i + 1 < arguments.size())
                value = arguments[i + 1];
            else if (withEquals && argument.startsWith(option + u'='))
                value = argument.mid(option.size() + 1);
        }
    }
    return value;
}

// The platforms the toolkit will try, in order: those named by -platform or QT_QPA_PLATFORM
// ("wayland;xcb" names a fallback), or its own default.
QStringList PlatformsToTry(const QStringList& arguments)
{
    // An option on the command line outranks the environment variable, and the session type is
    // consulted only when neither names a platform. A Wayland session then yields two candidates,
    // anything else just xcb.
    QString named = ToolkitValue(arguments, QStringLiteral("platform"), true);
    if (named.isEmpty())
        named = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (named.isEmpty())
        named = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
                    ? QStringLiteral("wayland;xcb")
                    : QStringLiteral("xcb");
    QStringList platforms;
    // "wayland;xcb:option" gives "wayland" and "xcb": DisplayAvailable compares bare platform
    // names, so whatever follows a colon is cut off.
    for (const QString& platform : named.split(u';', Qt::SkipEmptyParts))
        platforms.append(platform.section(u':', 0, 0).trimmed()); // "xcb:option"
    return platforms;
}

} // namespace

namespace CommandLine {

// The checks run from general to particular: unreadable options, surplus words, help and version,
// more than one action, then the rules of each action. The first one that fails decides the
// message, so moving a check changes what the user is told.
CommandLineRequest Parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Makes "-list" mean the same as "--list"; by default the parser would read it as the four
    // short options l, i, s and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionText& text : Options())
        parser.addOption(QCommandLineOption(text.names, text.description, text.valueName));
    if (!parser.parse(WithoutToolkitOptions(arguments))) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            // The parser gives unknown names without dashes, so they are put back for the message.
            QStringList names;
            for (const QString& name : unknown)
                names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) +
                             name);
            return Bad(QStringLiteral("知らないオプションです: ") +
                       names.join(QStringLiteral(" ")));
        }
        // Otherwise a value is missing after --config, --sign-in or --autoconfig, the options
        // that take one, or an option that takes none was given one.
        const QString name = QuotedName(parser.errorText());
        // Comparing the end of the name accepts an option written with either one dash or two. A
        // new option that takes a value must be added here, or a missing value would be reported
        // as one too many.
        if (name.endsWith(u'-' + ConfigName) || name.endsWith(u'-' + SignInName) ||
            name.endsWith(u'-' + AutoconfigName))
            return Bad(name + QStringLiteral(" には値が要ります"));
        return Bad(name + QStringLiteral(" は値を取りません"));
    }
    if (!parser.positionalArguments().isEmpty())
        return Bad(QStringLiteral("余分な引数です: ") +
                   parser.positionalArguments().join(QStringLiteral(" ")));

    CommandLineRequest request;
    // Help and version win over any mix of valid options: "--help --list --quit" still prints the
    // help. An unknown option or a surplus word has already been refused by now.
    if (parser.isSet(QStringLiteral("help"))) {
        request.action = CommandLineRequest::Help;
        return request;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        request.action = CommandLineRequest::Version;
        return request;
    }
    // Counts different actions, not occurrences: "--quit --quit" counts one and passes, "--list
    // --quit" counts two and is refused. With none set, the action stays Start.
    int actions = 0;
    for (const auto& [name, action] : {std::pair{ListName, CommandLineRequest::List},
                                       std::pair{CheckNowName, CommandLineRequest::CheckNow},
                                       std::pair{ShowName, CommandLineRequest::Show},
                                       std::pair{QuitName, CommandLineRequest::Quit},
                                       std::pair{SignInName, CommandLineRequest::SignIn},
                                       std::pair{AutoconfigName, CommandLineRequest::Autoconfig}}) {
        if (parser.isSet(name)) {
            request.action = action;
            ++actions;
        }
    }
    if (actions > 1)
        return Bad(QStringLiteral("--list、--check-now、--show、--quit、--sign-in、--autoconfig "
                                  "はどれか一つだけ指定して下さい"));
    request.json = parser.isSet(JsonName);
    if (parser.isSet(ConfigName)) {
        const QStringList values = parser.values(ConfigName);
        if (values.size() > 1)
            return Bad(QStringLiteral("--config は一度だけ指定して下さい"));
        request.configFile = values.first();
        // An explicitly empty name is refused because an empty configFile otherwise stands for an
        // option that was not given.
        if (request.configFile.isEmpty())
            return Bad(QStringLiteral("--config にはファイル名が要ります"));
    }
    // Autoconfig is settled and returned here because the --json rule below would refuse it. That
    // is also why it checks --config for itself. The address is passed on unexamined;
    // AutoconfigCommand::Run parses it.
    if (request.action == CommandLineRequest::Autoconfig) {
        const QStringList values = parser.values(AutoconfigName);
        if (values.size() > 1)
            return Bad(QStringLiteral("--autoconfig は一度だけ指定して下さい"));
        request.address = values.first();
        if (parser.isSet(ConfigName))
            return Bad(QStringLiteral("--config は --list か --sign-in と共に指定して下さい"));
        return request;
    }
    // This also catches --json with no action at all, where the program would otherwise start in
    // the notification area and ignore it.
    if (request.json && request.action != CommandLineRequest::List)
        return Bad(QStringLiteral("--json は --list か --autoconfig と共に指定して下さい"));
    if (parser.isSet(ConfigName) && request.action != CommandLineRequest::List &&
        request.action != CommandLineRequest::SignIn)
        return Bad(QStringLiteral("--config は --list か --sign-in と共に指定して下さい"));
    if (request.action == CommandLineRequest::SignIn) {
        const QStringList values = parser.values(SignInName);
        bool number = false;
        // A repeated option takes the same path as a bad number: with two values toInt is not
        // called and number stays false. "0", "-1" and "abc" are refused too, since accounts count
        // from 1.
        request.account = values.size() == 1 ? values.first().toInt(&number) : 0;
        if (!number || request.account < 1)
            return Bad(
                QStringLiteral("--sign-in にはアカウントの番号 (1 から) を一つ指定して下さい"));
    }
    return request;
}

QString HelpText()
{
    const QString program = ProgramInfo::ProgramName();
    QString text = QStringLiteral("使い方: %1 [オプション]\n\n").arg(program) +
                   ProgramInfo::Description() +
                   QStringLiteral("\nオプションなしで起動すると通知領域に常駐します。\n\n"
                                  "オプション:\n");
    const QString home = QDir::homePath();
    QString config = SettingsFile().FilePath();
    // The slash matters: with a home of /home/a, the file /home/ab/x must not be shortened, while
    // /home/a/x becomes ~/x.
    if (config.startsWith(home + u'/'))
        config = u'~' + config.mid(home.size());
    QList<OptionText> options = Options();
    // Only descriptions with a %1 go through arg, which prints a warning for a text that has no
    // place marker.
    for (OptionText& option : options)
        if (option.description.contains(QLatin1String("%1")))
            option.description = option.description.arg(config);
    // The first pass finds the widest syntax, the second pads the others to it. The widest is
    // "--autoconfig <アドレス>" with 12 + 2 + 8 + 1 = 23 columns, so "-h, --help", with 10, is
    // followed by 23 - 10 + 2 = 15 spaces.
    int column = 0;
    for (const OptionText& option : options)
        column = qMax(column, Width(OptionSyntax(option)));
    for (const OptionText& option : options) {
        const QString syntax = OptionSyntax(option);
        text += QStringLiteral("  ") + syntax + QString(column - Width(syntax) + 2, u' ') +
                option.description + u'\n';
    }
    text += QStringLiteral("\n--list の終了コード: 0 すべての有効なアカウントをチェックした、"
                           "1 チェックに失敗したアカウントがある、2 使い方か設定の誤り\n"
                           "--sign-in の終了コード: 0 サインインした、1 サインインできなかったか"
                           "時間切れ、2 使い方か設定の誤り\n"
                           "--autoconfig の終了コード: 0 設定が見つかった、1 見つからなかった、"
                           "2 使い方かアドレスの誤り\n");
    return text;
}

// Both parts are read from QCoreApplication, so they must have been set before; RunWithoutWindow
// calls NameTheApplication ahead of Run.
QString VersionText()
{
    return QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() +
           u'\n';
}

void Print(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Writes by length, so a null character within the text does not cut it short.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void PrintBuffered(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void Flush() { std::fflush(stdout); }

void PrintError(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

bool DisplayAvailable(const QStringList& arguments, QString* why)
{
    // The X platform takes its display from -display before DISPLAY.
    QString x11 = ToolkitValue(arguments, QStringLiteral("display"), false);
    if (x11.isEmpty())
        x11 = qEnvironmentVariable("DISPLAY");
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    QStringList reasons;
    // One platform that answers is enough, and later ones are then not probed. Each that fails
    // adds its reason, so with "wayland;xcb" the message can name both failures.
    for (const QString& platform : PlatformsToTry(arguments)) {
        if (platform == QLatin1String("xcb")) {
            // An unset display is not probed; it gets a reason of its own, different from that of
            // a display which is named but silent.
            if (!x11.isEmpty() && DisplayProbe::X11Answers(x11))
                return true;
            reasons.append(x11.isEmpty() ? QStringLiteral("DISPLAY が設定されていません")
                                         : QStringLiteral("ディスプレイ %1 が応答しません")
                                               .arg(OneShotCheck::Field(x11)));
        } else if (platform.startsWith(QLatin1String("wayland"))) {
            // A connection handed down by whoever started the program.
            if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET") ||
                DisplayProbe::WaylandAnswers(wayland, qEnvironmentVariable("XDG_RUNTIME_DIR")))
                return true;
            reasons.append(wayland.isEmpty()
                               ? QStringLiteral("WAYLAND_DISPLAY が設定されていません")
                               : QStringLiteral("Wayland の %1 が応答しません")
                                     .arg(OneShotCheck::Field(wayland)));
        } else {
            return true; // offscreen, minimal, a frame buffer, or one we do not know
        }
    }
    // When neither variable names a display, a single sentence replaces the list of reasons.
    // Otherwise they are joined in the order tried.
    if (why)
        *why = x11.isEmpty() && wayland.isEmpty()
                   ? QStringLiteral("DISPLAY も WAYLAND_DISPLAY も設定されていません")
                   : reasons.join(QStringLiteral("、"));
    return false;
}

int NoDisplay(const QStringList& arguments, const QString& why)
{
    // "/usr/bin/mirobu" gives "mirobu"; an empty list or an empty path falls back to the fixed
    // name.
    const QString program =
        arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).completeBaseName();
    PrintError((program.isEmpty() ? QStringLiteral("mirobu") : program) +
               QStringLiteral(": ウィンドウを表示するディスプレイがありません (") + why +
               QStringLiteral(")\n"));
    return 2;
}

QStringList ArgumentsOf(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// argc is a reference because QCoreApplication keeps one to it for its whole life. The application
// object ends with this function, which leaves the caller free to create the one with windows when
// the result is empty: there may be only one at a time.
std::optional<int> RunWithoutWindow(int& argc, char* argv[], const CommandLineRequest& request)
{
    if (!request.NeedsNoWindow())
        return std::nullopt;
    QCoreApplication application(argc, argv);
    ProgramInfo::NameTheApplication();
    return Run(request);
}

// An empty result comes from Start, and from CheckNow and Show when no instance is running. It is
// not a failure, and the caller must go on to start the program.
std::optional<int> Run(const CommandLineRequest& request)
{
    const QString program = ProgramInfo::ProgramName();
    switch (request.action) {
    case CommandLineRequest::Start: return std::nullopt;
    case CommandLineRequest::Help: Print(HelpText()); return 0;
    case CommandLineRequest::Version: Print(VersionText()); return 0;
    case CommandLineRequest::BadUsage:
        // The help follows the error on standard error, so standard output stays empty for a
        // script that reads it.
        PrintError(program + QStringLiteral(": ") + request.error + QStringLiteral("\n\n") +
                   HelpText());
        return 2;
    case CommandLineRequest::List: return OneShotCheck::Run(request.configFile, request.json);
    case CommandLineRequest::SignIn: return SignInCommand::Run(request.configFile, request.account);
    case CommandLineRequest::Autoconfig:
        return AutoconfigCommand::Run(request.address, request.json);
    case CommandLineRequest::CheckNow:
    case CommandLineRequest::Show: {
        const InstanceChannel::Result result = InstanceChannel::Send(
            program, request.action == CommandLineRequest::CheckNow ? CheckNowName : ShowName);
        if (result.status == InstanceChannel::Result::NotRunning)
            return std::nullopt; // the program starts, and does it
        return ExitCodeOf(result);
    }
    case CommandLineRequest::Quit: {
        const InstanceChannel::Result result = InstanceChannel::Send(program, QuitName);
        // NotRunning is handled before ExitCodeOf, which does not know it. Unlike the two commands
        // above, quitting must not start the program.
        if (result.status == InstanceChannel::Result::NotRunning) {
            // Nothing to quit: what was asked for is already so.
            PrintError(QStringLiteral("Mirobu は起動していません\n"));
            return 0;
        }
        return ExitCodeOf(result);
    }
    }
    // Every action listed in the enum has returned by now; another value counts as bad usage.
    return 2;
}

} // namespace CommandLine
