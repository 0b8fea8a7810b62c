#include "app/OneShotCheck.h"

#include "app/CommandLine.h"
#include "mail/MailCheckWindow.h"
#include "mail/MailRow.h"
#include "mail/MailboxCheck.h"
#include "platform/ProgramInfo.h"
#include "platform/TextSocket.h"
#include "settings/StoredSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

constexpr int ReplyTimeOutMs = 60000;

// Control characters other than the line breaks, shown as the replacement character.
QString Visible(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || (u >= 0x7f && u < 0xa0))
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

QString AccountName(const StoredSettings& settings, int i)
{
    SettingsValues::Account account;
    account.Server = settings.Server(i);
    account.Port = settings.Port(i);
    return settings.User(i) + u'@' + account.Address();
}

// The window of a check from the command line: each row is printed as it comes, and the log
// goes to standard error line by line, each line under the name of its account.
class PrintingWindow : public MailCheckWindow
{
public:
    explicit PrintingWindow(bool json) : m_json(json) {}

    void SetAccount(const QString& account) { m_account = account; }

    void ClearMailRows() override { m_rows = 0; }
    void AppendMailRow(const MailRow& row) override
    {
        ++m_rows;
        CommandLine::Print(
            (m_json ? OneShotCheck::JsonLine(row, m_account) : OneShotCheck::TsvLine(row)) + u'\n');
    }
    int MailRowCount() const override { return m_rows; }

    QString LogText() const override { return m_pending; }
    void SetLogText(const QString& text) override
    {
        m_pending = text;
        WriteLines();
    }
    void AppendLog(const QString& text) override
    {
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
    QWidget* MessageOwner() override { return nullptr; }

private:
    void WriteLines()
    {
        qsizetype end;
        while ((end = m_pending.indexOf(u'\n')) >= 0) {
            QString line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            if (line.endsWith(u'\r'))
                line.chop(1);
            if (!line.trimmed().isEmpty())
                CommandLine::PrintError(m_account + QStringLiteral(": ") + Visible(line) + u'\n');
        }
    }

    bool m_json;
    QString m_account;
    QString m_pending;
    int m_rows = 0;
};

QString JsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

namespace OneShotCheck {

QString Field(const QString& cell)
{
    QString field = WithoutLeadingSpace(cell);
    field.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (QChar& c : field)
        if (c == u'\t' || c == u'\r' || c == u'\n')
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
    return JsonText({{QStringLiteral("account"), account},
                     {QStringLiteral("server"), row.Server},
                     {QStringLiteral("size"), WithoutLeadingSpace(row.Size)},
                     {QStringLiteral("from"), WithoutLeadingSpace(row.Sender)},
                     {QStringLiteral("subject"), WithoutLeadingSpace(row.Subject)},
                     {QStringLiteral("date"), WithoutLeadingSpace(row.Date)}});
}

int Run(const QString& configFile, bool json)
{
    const QString program = ProgramInfo::ProgramName() + QStringLiteral(": ");
    QString error;
    const std::optional<StoredSettings> settings = StoredSettings::Read(configFile, &error);
    if (!settings) {
        CommandLine::PrintError(program + error + u'\n');
        return 2;
    }
    bool anyEnabled = false;
    for (int i = 1; i <= settings->ServerCount(); ++i)
        anyEnabled = anyEnabled || settings->Checked(i);
    if (!anyEnabled) {
        CommandLine::PrintError(program + QStringLiteral("有効なアカウントがありません\n"));
        return 2;
    }

    PrintingWindow window(json);
    TextSocket socket;
    QTimer timeOut;
    timeOut.setInterval(ReplyTimeOutMs);
    MailboxCheck mailbox(&socket, &timeOut, &window, &*settings);
    bool anyFailed = false;
    settings->BeginCheckPass();
    for (int i = 1; i <= settings->ServerCount(); ++i) {
        if (!settings->Checked(i))
            continue;
        const QString account = AccountName(*settings, i);
        window.SetAccount(account);
        mailbox.CheckMailbox(i);
        window.FlushLog();
        const QString failure = mailbox.Failure();
        anyFailed = anyFailed || !failure.isEmpty();
        if (json)
            CommandLine::Print(JsonText({{QStringLiteral("account"), account},
                                         {QStringLiteral("server"), settings->Server(i)},
                                         {QStringLiteral("outcome"),
                                          failure.isEmpty() ? QStringLiteral("ok") : failure}}) +
                               u'\n');
    }
    return anyFailed ? 1 : 0;
}

} // namespace OneShotCheck
