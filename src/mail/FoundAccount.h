#pragma once

#include "settings/SettingsValues.h"

#include <QList>
#include <QString>

#include <optional>

// An e-mail address split for the account lookups: the part before the last "@" as typed, and
// the domain in its ASCII form, lower case ("例え.jp" becomes "xn--r8jz45g.jp").
struct MailAddress
{
    QString local;
    QString domain;

    QString Text() const { return local + u'@' + domain; }
};

// The address, or nothing when it is not one: no "@", an empty part, white space or a control
// character, or a domain that is no host name of at least two labels or is an IP address. The
// text is read in its NFKC form, so full-width letters and "＠" are the ASCII ones. why, when
// given, gets a sentence for the user where there is more to say than that it is no address.
std::optional<MailAddress> ParseMailAddress(const QString& text, QString* why = nullptr);

// Whether text is a host name a lookup may hand on: letters, digits and hyphens in labels of at
// most 63 characters, at least two labels, at most 253 characters, no label starting or ending
// with a hyphen.
bool IsHostName(const QString& text);

// One way to reach the mailbox: protocol and security as stored (Protocol<i>, Security<i>).
struct FoundServer
{
    qint16 protocol = SettingsValues::Imap;
    QString host;
    quint16 port = 0;
    qint16 security = 1;

    bool operator==(const FoundServer&) const = default;
};

// What the account dialog fills in for an address, and where it came from. How often the
// account may be checked follows from its host (ProviderMinimumInterval), however it was set up.
struct FoundAccount
{
    enum class Source { Table, Autoconfig, Srv, Guess };

    Source source = Source::Table;
    QList<FoundServer> servers; // the best first; never empty
    QString user;               // empty when the provider issues one that the user must type
    SettingsValues::SignIn auth = SettingsValues::SignIn::Password;
    QString oauthProvider; // "microsoft" or "google" with OAuth 2.0
    QString name;          // the provider's, when known
    QString note;          // what the user must know, plain text

    // "table", "autoconfig", "srv" or "guess".
    QString SourceName() const;
};
