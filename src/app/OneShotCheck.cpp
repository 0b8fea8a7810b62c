#include "app/OneShotCheck.h"

#include "app/CommandLine.h"
#include "mail/CheckCycle.h"
#include "mail/MailCheckWindow.h"
#include "mail/MailRow.h"
#include "mail/OAuthTokens.h"
#include "mail/OnlineAccountsTokens.h"
#include "platform/Keyring.h"
#include "platform/OnlineAccounts.h"
#include "platform/ProgramInfo.h"
#include "platform/StateFile.h"
#include "settings/AccountPasswords.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsFile.h"
#include "settings/StoredSettings.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace {

constexpr int ReplyTimeOutMs = 60000;

// Control characters but the tab, shown as the replacement character: on a terminal an escape
// or a CR LF in an account name, a path or a reply would forge lines, and the line and paragraph
// separators break a line for readers that split on them.
QString Visible(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029)
            c = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

QString WithoutLeadingSpace(const QString& cell)
{
    qsizetype start = 0;
    while (start < cell.size() && (cell[start] == u' ' || cell[start] == u'\t'))
        ++start;
    return cell.mid(start);
}

QString AccountName(const SettingsValues::Account& account)
{
    return account.User + u'@' + account.Address();
}

// A JSON string: quotes, backslashes and control characters escaped, and the line and
// paragraph separators too, which some readers take for line ends.
void AppendJsonString(QString& out, QStringView text)
{
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029) {
                out +=
                    QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, u'0');
            } else {
                out += c;
            }
        }
    }
    out += u'"';
}

// One JSON object on one line, of string values and, where the value is a Boolean, true or
// false. A writer of our own: a row is a few fields, and a document object for each would cost
// more than the rest of the line's work.
using JsonValue = std::variant<QString, bool>;
QString JsonText(std::initializer_list<std::pair<const char*, JsonValue>> fields)
{
    QString out;
    out.reserve(256);
    out += u'{';
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!std::exchange(first, false))
            out += u',';
        AppendJsonString(out, QString::fromLatin1(name));
        out += u':';
        if (const bool* flag = std::get_if<bool>(&value))
            out += *flag ? QLatin1String("true") : QLatin1String("false");
        else
            AppendJsonString(out, std::get<QString>(value));
    }
    out += u'}';
    return out;
}

// The window of a check from the command line: each row is printed as it comes, and the log
// goes to standard error line by line, each line under the name of its account; with JSON, each
// account's outcome follows its rows.
class PrintingWindow : public MailCheckWindow
{
public:
    explicit PrintingWindow(bool json) : m_json(json) {}

    bool AnyFailed() const { return m_anyFailed; }

    void BeginAccount(const SettingsValues::Account& account) override
    {
        m_account = AccountName(account);
    }
    void EndAccount(const SettingsValues::Account& account, const SessionOutcome& outcome) override
    {
        FlushLog();
        m_anyFailed = m_anyFailed || !outcome.Ok();
        if (m_json)
            CommandLine::Print(
                JsonText({{"account", m_account},
                          {"server", account.Server},
                          {"outcome", outcome.Ok() ? QStringLiteral("ok") : outcome.text}}) +
                u'\n');
        else
            CommandLine::Flush();
        m_account.clear();
    }

    void ClearMailRows() override { m_rows = 0; }
    void AppendMailRow(const MailRow& row) override
    {
        ++m_rows;
        // Buffered: the lines of an account go out together, or line by line on a terminal.
        CommandLine::PrintBuffered(
            (m_json ? OneShotCheck::JsonLine(row, m_account) : OneShotCheck::TsvLine(row)) + u'\n');
    }
    int MailRowCount() const override { return m_rows; }

    QString LogText() const override { return m_pending; }
    // Only the accounts' own lines are printed: the pass's start and end lines say nothing
    // that the exit status does not.
    void SetLogText(const QString&) override { m_pending.clear(); }
    void AppendLog(const QString& text) override
    {
        if (m_account.isEmpty())
            return;
        m_pending += text;
        WriteLines();
    }
    // What is left of the log once a conversation has ended.
    void FlushLog()
    {
        m_pending += u'\n';
        WriteLines();
    }

    void SetCaption(const QString&) override {}

private:
    void WriteLines()
    {
        qsizetype end;
        while ((end = m_pending.indexOf(u'\n')) >= 0) {
            QString line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            if (line.endsWith(u'\r'))
                line.chop(1);
            if (line.trimmed().isEmpty())
                continue;
            CommandLine::PrintError(Visible(m_account + QStringLiteral(": ") + line) + u'\n');
        }
    }

    bool m_json;
    bool m_anyFailed = false;
    QString m_account;
    QString m_pending;
    int m_rows = 0;
};

} // namespace

namespace OneShotCheck {

QString Field(const QString& cell)
{
    QString field = WithoutLeadingSpace(cell);
    field.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (QChar& c : field)
        if (c == u'\t' || c == u'\r' || c == u'\n' || c == QChar(0x2028) || c == QChar(0x2029))
            c = u' ';
    return Visible(field);
}

QString TsvLine(const MailRow& row)
{
    QStringList fields;
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        fields.append(Field(row.Text(column)));
    return fields.join(u'\t');
}

QString JsonLine(const MailRow& row, const QString& account)
{
    // JSON carries any character escaped, so the values stay as the list has them but for the
    // leading space.
    return JsonText({{"account", account},
                     {"server", row.Server},
                     {"size", WithoutLeadingSpace(row.Size)},
                     {"from", WithoutLeadingSpace(row.Sender)},
                     {"subject", WithoutLeadingSpace(row.Subject)},
                     {"date", WithoutLeadingSpace(row.Date)},
                     {"uid", QString::fromLatin1(row.Id)},
                     {"new", row.IsNew}});
}

int Run(const QString& configFile, bool json)
{
    const QString program = ProgramInfo::ProgramName() + QStringLiteral(": ");
    QString error;
    const std::optional<StoredSettings> settings = StoredSettings::Read(configFile, &error);
    if (!settings) {
        CommandLine::PrintError(program + Visible(error) + u'\n'); // it names the path
        return 2;
    }
    bool anyEnabled = false;
    for (int i = 1; i <= settings->ServerCount(); ++i)
        anyEnabled = anyEnabled || settings->Checked(i);
    if (!anyEnabled) {
        CommandLine::PrintError(program + QStringLiteral("有効なアカウントがありません\n"));
        return 2;
    }

    // The same cycle as in the notification area, once, with no timer to re-arm.
    PrintingWindow window(json);
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &*settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(ReplyTimeOutMs);
    // The accounts that sign in with OAuth 2.0 get their access tokens as in the notification
    // area; a refresh token the provider replaces is stored, the file's one change. A check of
    // password accounts alone opens the file no second time.
    std::unique_ptr<SettingsFile> tokenFile;
    Keyring keyring;
    std::optional<OAuthRefreshStore> refreshTokens;
    std::optional<OAuthTokens> tokens;
    OnlineAccounts onlineAccounts;
    OnlineAccountsTokens onlineTokens(&onlineAccounts);
    const QList<SettingsValues::Account>& accounts = settings->Values().Accounts;
    if (std::any_of(accounts.begin(), accounts.end(), [](const SettingsValues::Account& account) {
            return account.Checked && account.Auth != SettingsValues::SignIn::Password;
        })) {
        tokenFile = StoredSettings::TokenStore(configFile);
        refreshTokens.emplace(*tokenFile, keyring, AccountPasswords::KeyringWanted(*tokenFile));
        tokens.emplace(&*refreshTokens);
        tokens->SetOnlineAccounts(&onlineTokens);
        cycle.SetAccessTokens(&*tokens);
    }
    // What the program in the notification area has told is not new here either; the file is
    // read and never written. The one pass keeps its rows neither in a cache nor once printed:
    // nothing would read them again.
    cycle.RememberIn(StateFile::DefaultPath(), true);
    cycle.Headers().SetKeepingRows(false);
    cycle.SetKeepingListings(false);
    QObject::connect(&cycle, &CheckCycle::CheckEnded, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    // Started from the event loop, so that the pass never ends before the loop runs.
    QTimer::singleShot(0, &cycle, &CheckCycle::CheckNow);
    QCoreApplication::exec();
    return window.AnyFailed() ? 1 : 0;
}

} // namespace OneShotCheck
