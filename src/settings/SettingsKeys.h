#pragma once

#include <QLatin1String>
#include <QString>

// Every section and key of the settings file, in one place. The names are those the file has
// always had, misspellings included ("ColumnWidht"): a file written by any earlier version reads
// the same. A numbered key is its prefix followed by the account's or column's number, from 1
// ("Server1", "ColumnWidht5").
namespace SettingsKeys {

// Sections: one per form that keeps values, named after the form.
inline constexpr QLatin1String SettingSection{"frmSetting"}; // the settings and the accounts
inline constexpr QLatin1String MailSection{"frmMail"};       // the main window
// Where a store attached to no named form keeps its values.
inline constexpr QLatin1String DefaultSection{"Settings"};

// The accounts, numbered from 1, and how many there are.
inline constexpr QLatin1String ServerCount{"ServerCount"};
inline constexpr QLatin1String Server{"Server"};
inline constexpr QLatin1String User{"User"};
inline constexpr QLatin1String Password{"Password"};     // scrambled, when kept in the file
inline constexpr QLatin1String PasswordIn{"PasswordIn"}; // PasswordInKeyring when in the keyring
inline constexpr QLatin1String CheckUser{"CheckUser"};   // the account is checked
inline constexpr QLatin1String Port{"Port"};
inline constexpr QLatin1String Security{"Security"};
inline constexpr QLatin1String CertPin{"CertPin"};
// The charset the server last accepted the user name and password in: LoginCharsetCp932, or
// no key for UTF-8.
inline constexpr QLatin1String LoginCharset{"LoginCharset"};
inline constexpr QLatin1String Protocol{"Protocol"}; // 0 POP3, 1 IMAP
inline constexpr QLatin1String Folder{"Folder"};     // the IMAP folder checked
// How the account signs in: 0 password, 1 OAuth 2.0, 2 the desktop's online accounts.
inline constexpr QLatin1String Auth{"Auth"};
// OAuth 2.0: the provider ("microsoft", "google", "custom"), the client id registered with it,
// and for "custom" its authorization and token endpoints and the scope asked for.
inline constexpr QLatin1String OAuthProvider{"OAuthProvider"};
inline constexpr QLatin1String OAuthClientId{"OAuthClientId"};
inline constexpr QLatin1String OAuthAuthorize{"OAuthAuthorize"};
inline constexpr QLatin1String OAuthToken{"OAuthToken"};
inline constexpr QLatin1String OAuthScope{"OAuthScope"};
// The OAuth 2.0 refresh token, scrambled, when the desktop keyring does not keep it.
inline constexpr QLatin1String OAuthRefresh{"OAuthRefresh"};
// The value of PasswordIn<n> that says the password lives in the desktop keyring.
inline constexpr QLatin1String PasswordInKeyring{"keyring"};
// The value of LoginCharset<n> that says code page 932.
inline constexpr QLatin1String LoginCharsetCp932{"cp932"};

// The options of the settings dialog.
inline constexpr QLatin1String Interval{"Interval"};
inline constexpr QLatin1String CheckPause{"CheckPause"};
inline constexpr QLatin1String ItemVisible{"ItemVisible"}; // numbered by column, 1 to 5
inline constexpr QLatin1String Action{"Action"};
inline constexpr QLatin1String Beep{"Beep"};
inline constexpr QLatin1String DesktopNotify{"DesktopNotify"};
// Written by hand only: the command that starts the mail program, for every account and, numbered,
// for one account; none starts the desktop's mail client.
inline constexpr QLatin1String OpenCommand{"OpenCommand"};
// Written by hand only: 0 keeps every password in the file.
inline constexpr QLatin1String UseKeyring{"UseKeyring"};

// The main window: the width of each list column in twips, numbered 1 to 5.
inline constexpr QLatin1String ColumnWidth{"ColumnWidht"};
// The main window: the list shows dates in local time (a Boolean).
inline constexpr QLatin1String LocalDates{"LocalDates"};

// What a store keeps for the form attached to it: its place, size and whether it was shown.
inline constexpr QLatin1String Left{"Left"};
inline constexpr QLatin1String Top{"Top"};
inline constexpr QLatin1String Width{"Width"};
inline constexpr QLatin1String Height{"Height"};
inline constexpr QLatin1String Shown{"Shown"};

// A numbered key: Numbered(Server, 2) is "Server2".
inline QString Numbered(QLatin1String prefix, int i)
{
    return QString(prefix) + QString::number(i);
}

} // namespace SettingsKeys
