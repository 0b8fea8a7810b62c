/*
 * Turns one e-mail address into printed account settings. Run parses the address, drives an
 * AccountLookup inside a temporary event loop, and hands the result to Text, which builds either
 * compact JSON or labelled lines. Results go to standard output and failures to standard error, so
 * a script can read the output without filtering it.
 */
#include "app/AutoconfigCommand.h"

#include "app/CommandLine.h"
#include "app/OneShotCheck.h"
#include "platform/ProgramInfo.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

QString SecurityName(qint16 security)
{
    // Any value other than 1 and 2 is shown as no encryption.
    return security == 1   ? QStringLiteral("SSL/TLS")
           : security == 2 ? QStringLiteral("STARTTLS")
                           : QStringLiteral("なし");
}

// The JSON writer escapes the C0 controls; the C1 ones and the line and paragraph separators
// it leaves as they are, and some terminals and readers act on them.
QString TerminalSafe(const QString& json)
{
    QString out;
    out.reserve(json.size());
    for (const QChar c : json) {
        const char16_t u = c.unicode();
        if ((u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u") + QString::number(u, 16).rightJustified(4, u'0');
        else
            out += c;
    }
    return out;
}

} // namespace

namespace AutoconfigCommand {

QString Text(const FoundAccount& found, bool json)
{
    // The list of servers must not be empty; just its first entry is printed.
    const FoundServer& server = found.servers.first();
    const bool imap = server.protocol == SettingsValues::Imap;
    if (json) {
        QJsonObject object{
            {QStringLiteral("protocol"), imap ? QStringLiteral("imap") : QStringLiteral("pop3")},
            {QStringLiteral("host"), server.host},
            {QStringLiteral("port"), server.port},
            {QStringLiteral("security"), server.security},
            {QStringLiteral("user"), found.user},
            {QStringLiteral("auth"), int(found.auth)},
            {QStringLiteral("source"), found.SourceName()},
            {QStringLiteral("note"), found.note},
        };
        // The key is left out for password accounts, so its presence tells a reader that OAuth
        // applies.
        if (found.auth == SettingsValues::SignIn::OAuth)
            object.insert(QStringLiteral("oauth_provider"), found.oauthProvider);
        return TerminalSafe(
            QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    const QString signIn = found.auth == SettingsValues::SignIn::OAuth
                               ? QStringLiteral("OAuth 2.0 (") + found.oauthProvider + u')'
                               : QStringLiteral("パスワード");
    QString source = found.SourceName();
    if (!found.name.isEmpty())
        source += QStringLiteral(" (") + found.name + u')';
    const QList<std::pair<QString, QString>> lines = {
        {QStringLiteral("プロトコル"), imap ? QStringLiteral("IMAP") : QStringLiteral("POP3")},
        {QStringLiteral("サーバー"), server.host},
        {QStringLiteral("ポート"), QString::number(server.port)},
        {QStringLiteral("暗号化"), SecurityName(server.security)},
        {QStringLiteral("ユーザー"),
         found.user.isEmpty() ? QStringLiteral("(プロバイダーが発行したものを入力、注意を参照)")
                              : found.user},
        {QStringLiteral("サインイン"), signIn},
        {QStringLiteral("情報源"), source},
        {QStringLiteral("注意"), found.note},
    };
    QStringList text;
    // A row with an empty value is dropped, label and all, so a result without a note ends at the
    // source row.
    for (const auto& [name, value] : lines)
        if (!value.isEmpty())
            text.append(name + QStringLiteral(": ") + OneShotCheck::Field(value));
    return text.join(u'\n');
}

int Run(const QString& address, bool json, const AccountLookup::Seams* seams)
{
    const QString program = ProgramInfo::ProgramName() + QStringLiteral(": ");
    QString why;
    const std::optional<MailAddress> parsed = ParseMailAddress(address, &why);
    if (!parsed) {
        CommandLine::PrintError(
            program + (why.isEmpty() ? QStringLiteral("メールアドレスとして読めません") : why) +
            QStringLiteral(": ") + OneShotCheck::Field(address) + u'\n');
        return 2;
    }
    AccountLookup lookup;
    if (seams)
        lookup.Options() = *seams;
    // Finished ends the exec below whether or not anything was found; the exit code is decided
    // afterwards from Result, not from this 0.
    QObject::connect(&lookup, &AccountLookup::Finished, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    // Start waits for the event loop to run, because an exit called before exec has no effect: a
    // lookup that finished at once would otherwise leave exec waiting forever. The references
    // captured stay valid, since both objects live in this function until exec has returned.
    QTimer::singleShot(0, &lookup, [&lookup, &parsed] { lookup.Start(*parsed); });
    QCoreApplication::exec();
    if (!lookup.Result()) {
        CommandLine::PrintError(program + QStringLiteral("設定が見つかりませんでした\n"));
        return 1;
    }
    CommandLine::Print(Text(*lookup.Result(), json) + u'\n');
    return 0;
}

} // namespace AutoconfigCommand
