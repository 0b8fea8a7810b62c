#pragma once

#include "settings/SettingsFile.h"
#include "settings/SettingsValues.h"
#include "settings/ValuesAccess.h"

#include <QList>
#include <QObject>

#include <memory>
#include <optional>
#include <utility>

class Keyring;

// The live settings of the program in the notification area: the values the check, the main
// window and the settings dialog share. They are read from the store when the model is made and
// change only when a new set is committed (the settings dialog's OK) or the pause flag is set;
// both store what changed at once. The model owns the store of the settings section and the
// passwords kept in the desktop keyring.
class SettingsModel : public QObject, public ValuesAccess
{
    Q_OBJECT

public:
    // Reads the values from `file`, or from a file of the model's own that tells its problems
    // on standard error. The program hands in a store that tells them in a box.
    explicit SettingsModel(std::unique_ptr<SettingsFile> file = nullptr, QObject* parent = nullptr);
    ~SettingsModel() override;

    // Also stores the flag at once.
    void SetCheckPause(bool pause) override;
    // New mail is told on the desktop as well.
    bool DesktopNotify() const;

    // Reads every value from the store again.
    void Load();

    // Makes `values` the settings and stores them, as the settings dialog's OK does: each
    // password goes where it is to be kept (the keyring is written before the file, and the
    // secrets the file no longer names are removed after it), then every value is written in one
    // batch. `startWithSession`, when given, adds or removes the desktop's autostart entry; an
    // entry that already is as wanted is not rewritten. Emits Changed. Returns false when the
    // autostart entry could not be changed (everything else is stored all the same).
    bool Commit(SettingsValues values, std::optional<bool> startWithSession = std::nullopt);
    // True while a commit runs (the keyring may be showing its unlock prompt).
    bool Committing() const { return m_committing; }

    // The server of `account` (as a check pass took it) has accepted its login in `charset`:
    // every account of that mailbox tries the form first from now on, and the file keeps it at
    // once, as LoginCharset<i>. Emits LoginCharsetRemembered when anything changed. Learnt while
    // a commit runs, it is applied to the committed values once they are stored.
    void RememberLoginCharset(const SettingsValues::Account& account,
                              SettingsValues::Charset charset);

    // Whether the program starts with the desktop session: whether its autostart entry is there
    // now, which may have changed outside the program.
    static bool StartsWithSession();

    // Reads the password of an account kept in the keyring at once, waiting for the answer (an
    // unlock prompt included), for the settings dialog's edit box. Returns an empty text with
    // *password set, or why it cannot be had. What the model answers stays as it is.
    QString ReadPasswordNow(const SettingsValues::Account& account, QString* password);

    // Whether passwords are to be kept in the keyring ("UseKeyring" is not 0).
    bool KeyringWanted();
    Keyring& Secrets();
    SettingsFile& Store();

Q_SIGNALS:
    // A new set of values was committed or loaded.
    void Changed();
    // SetCheckPause set the pause flag.
    void CheckPauseChanged(bool pause);
    // A commit asks the keyring (true) and has done with it (false).
    void KeyringBusy(bool busy);
    // The accounts of the mailbox of `account` now try `charset` first: an open settings dialog
    // takes it into its copy, so that its OK does not store the old form again.
    void LoginCharsetRemembered(const SettingsValues::Account& account,
                                SettingsValues::Charset charset);

private:
    void StoreLoginCharset(const SettingsValues::Account& account, SettingsValues::Charset charset);
    void ForgetRefreshTokens(const QList<SettingsValues::Account>& before,
                             const QList<SettingsValues::Account>& after);

    std::unique_ptr<SettingsFile> m_store;
    bool m_committing = false;
    // Login charsets learnt while a commit ran.
    QList<std::pair<SettingsValues::Account, SettingsValues::Charset>> m_learned;
};
