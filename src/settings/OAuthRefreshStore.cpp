/*
 * Keeps a mailbox's refresh token in the settings file or the keyring, with the file taking
 * precedence on reading. Read asks the keyring only if the file has no token, Write tries a wanted
 * keyring first and falls back to the file, and Remove clears the file before a wanted keyring.
 * Answers known at once are still posted to the event loop.
 */
#include "settings/OAuthRefreshStore.h"

#include "platform/Keyring.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"

#include <QPointer>
#include <QTimer>

namespace {

namespace Key = SettingsKeys;

// A zero timer runs f on a later turn of the loop, after the caller has returned, and drops it if
// context is destroyed first.
template <typename F> void Later(QObject* context, F f)
{
    QTimer::singleShot(0, context, std::move(f));
}

} // namespace

OAuthRefreshStore::OAuthRefreshStore(SettingsFile& file, Keyring& keyring, bool keyringWanted)
    : m_file(file), m_keyring(keyring), m_keyringWanted(keyringWanted)
{}

QString OAuthRefreshStore::KeyringKey(const Account& account)
{
    return QStringLiteral("oauth:") + MailboxKey(account);
}

// Looked up on every use rather than kept, so a number that changed during a keyring request does
// no harm. The first match wins: if accounts 2 and 3 share a mailbox, the result is 2.
int OAuthRefreshStore::Index(const Account& account)
{
    const QString mailbox = MailboxKey(account);
    const int count = m_file.GetValue(Key::ServerCount, qint32(0));
    for (int i = 1; i <= qMin(count, 32767); ++i)
        if (StoredMailbox(m_file, i) == mailbox)
            return i;
    return 0;
}

void OAuthRefreshStore::Read(const Account& account, QObject* context, Ready ready)
{
    // A token in the file wins even when the keyring is wanted: Write puts one there when the
    // keyring refused it, so the keyring's own may be older.
    if (const int i = Index(account)) {
        const QString scrambled = m_file.GetValue(Key::Numbered(Key::OAuthRefresh, i), QString());
        if (!scrambled.isEmpty()) {
            const QString token = PasswordScrambler::UnscramblePassword(scrambled);
            Later(context, [ready, token] { ready(token, QString()); });
            return;
        }
    }
    if (!m_keyringWanted) {
        Later(context, [ready] { ready(QString(), QString()); });
        return;
    }
    const QPointer<QObject> asker(context);
    m_keyring.ReadLater(KeyringKey(account), [asker, ready](const Keyring::Answer& answer) {
        if (!asker)
            return;
        // Finding no entry counts as success: the account is simply not signed in, and error stays
        // empty.
        if (answer.Ok() || answer.status == Keyring::Status::NotFound)
            ready(answer.secret, QString());
        else
            ready(QString(),
                  QStringLiteral("キーリングからリフレッシュトークンを取得できませんでした"));
    });
}

QString OAuthRefreshStore::WriteToFile(const Account& account, const QString& token)
{
    const int i = Index(account);
    if (i == 0)
        return QStringLiteral("アカウントが設定ファイルにないため、サインインを保存できません");
    m_file.SetValue(Key::Numbered(Key::OAuthRefresh, i),
                    PasswordScrambler::ScramblePassword(token));
    return {};
}

void OAuthRefreshStore::Write(const Account& account, const QString& token, QObject* context,
                              Written done)
{
    if (!m_keyringWanted) {
        const QString error = WriteToFile(account, token);
        Later(context, [done, error] { done(error); });
        return;
    }
    const QPointer<QObject> asker(context);
    m_keyring.WriteLater(KeyringKey(account), token,
                         [this, asker, account, token, done](const Keyring::Answer& answer) {
                             QString error;
                             // On success the file's copy must go, since Read would prefer it to
                             // the token just stored. This runs even if the asker has gone; only
                             // done is skipped then.
                             if (answer.Ok()) {
                                 // A copy an earlier run left in the file goes.
                                 if (const int i = Index(account))
                                     m_file.DeleteValue(Key::Numbered(Key::OAuthRefresh, i));
                             } else {
                                 error = WriteToFile(account, token);
                             }
                             if (asker)
                                 done(error);
                         });
}

void OAuthRefreshStore::Remove(const Account& account, QObject* context, Written done)
{
    // The file's copy goes first, whatever the keyring answers later, so an error here speaks of
    // the keyring alone.
    if (const int i = Index(account))
        m_file.DeleteValue(Key::Numbered(Key::OAuthRefresh, i));
    if (!m_keyringWanted) {
        Later(context, [done] { done(QString()); });
        return;
    }
    const QPointer<QObject> asker(context);
    m_keyring.RemoveLater(KeyringKey(account), [asker, done](const Keyring::Answer& answer) {
        if (asker)
            done(answer.Ok()
                     ? QString()
                     : QStringLiteral("キーリングからリフレッシュトークンを削除できませんでした"));
    });
}
