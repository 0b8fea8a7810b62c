#pragma once

#include "mail/FoundAccount.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The mail providers whose settings the program knows, one entry per family of domains, read
// from the table compiled into the program (data/providers.json). The table is read as any
// outside input is: an entry that does not hold together is left out and named in the problems,
// and fields the reader does not know are passed over.
struct Provider
{
    QString id;
    QString name;
    QStringList domains; // "*.example.jp" stands for every domain under example.jp
    QList<FoundServer> servers;
    // The user name: the whole address, the part before the "@", or one the provider issues
    // apart from the address, which only the user can type (the note says where it is found).
    enum class UserForm { Address, LocalPart, Given };
    UserForm user = UserForm::Address;
    SettingsValues::SignIn auth = SettingsValues::SignIn::Password;
    QString oauthProvider;
    int minInterval = 0;
    QString note;

    bool HasDomain(const QString& domain) const;
};

class ProviderTable
{
public:
    // The table compiled into the program, read once.
    static const ProviderTable& Builtin();
    // A table from its JSON text; problems, when given, gets one line per entry left out.
    static ProviderTable Parse(const QByteArray& json, QStringList* problems = nullptr);

    const QList<Provider>& Providers() const { return m_providers; }
    const Provider* ForDomain(const QString& domain) const;
    // The provider one of whose servers is host, compared without regard to case.
    const Provider* ForHost(const QString& host) const;

    // What the account dialog fills in for the address from the provider's entry.
    static FoundAccount Fill(const Provider& provider, const MailAddress& address);

private:
    QList<Provider> m_providers;
};

// The fewest minutes between two checks that the provider of host accepts, 0 for no limit.
int ProviderMinimumInterval(const QString& host);
