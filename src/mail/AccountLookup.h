#pragma once

#include "mail/AutoconfigFetch.h"
#include "mail/FoundAccount.h"
#include "mail/ServerGuess.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// A DNS SRV record as the lookup uses it.
struct SrvRecord
{
    QString target;
    quint16 port = 0;
    quint16 priority = 0;
    quint16 weight = 0;
};

// Answers SRV queries; the program's asks the system's resolver, a test's answers from a table.
class SrvResolver
{
public:
    using Done = std::function<void(const QList<SrvRecord>&)>;
    virtual ~SrvResolver() = default;
    // Looks name up; done runs later, never during this call, with the records (none when the
    // name has none or the query failed), unless context is gone by then.
    virtual void Lookup(const QString& name, QObject* context, Done done) = 0;
};

// The system's resolver, through QDnsLookup.
class DnsSrvResolver : public SrvResolver
{
public:
    void Lookup(const QString& name, QObject* context, Done done) override;
};

// Finds how to reach the mailbox of an e-mail address, trying in turn:
//   1. the program's table of providers;
//   2. the provider's autoconfiguration file, at autoconfig.<domain> and then under
//      <domain>/.well-known/;
//   3. the DNS SRV records of _imaps, _pop3s, _imap and _pop3 (RFC 6186), implicit TLS first
//      (RFC 8314);
//   4. the usual host names, each tried with a short connection (ServerGuess), the result then
//      a guess for the user to confirm.
// Nothing but these lookups goes out: no user name or password is ever sent. Everything runs
// from the event loop; Finished tells the end.
class AccountLookup : public QObject
{
    Q_OBJECT

public:
    // Where the lookups go, for tests; the program keeps the defaults.
    struct Seams
    {
        // The autoconfiguration files' addresses for a domain, in the order they are preferred.
        std::function<QList<QUrl>(const QString& domain)> configUrls;
        // Answers the SRV queries; the system's resolver when none.
        std::shared_ptr<SrvResolver> resolver;
        ServerGuess::Target guessTarget;
        AutoconfigFetch::Limits fetch;
        int srvTimeoutMs = 5000;
        int guessTimeoutMs = 5000;
    };

    explicit AccountLookup(QObject* parent = nullptr);
    ~AccountLookup() override;

    Seams& Options() { return m_seams; }
    static QList<QUrl> ConfigUrls(const QString& domain);

    // Starts looking and returns; Finished follows, never during this call.
    void Start(const MailAddress& address);
    void Abort();
    bool IsRunning() const { return m_running; }

    const std::optional<FoundAccount>& Result() const { return m_result; }

    // The servers that the records offer, the best first: implicit TLS before STARTTLS, then by
    // priority and weight, IMAP before POP3 where they tie. A target of "." says the service is
    // not offered.
    struct SrvAnswer
    {
        qint16 protocol;
        qint16 security;
        QList<SrvRecord> records;
    };
    static QList<FoundServer> ChooseSrv(const QList<SrvAnswer>& answers);

Q_SIGNALS:
    void Finished();

private:
    void TryAutoconfig();
    void TrySrv();
    void SrvAnswered(size_t index, const QList<SrvRecord>& records);
    void SrvDone();
    void TryGuess();
    void Found(FoundAccount found);
    void NothingFound();

    Seams m_seams;
    MailAddress m_address;
    std::unique_ptr<AutoconfigFetch> m_fetch;
    std::unique_ptr<ServerGuess> m_guess;
    std::unique_ptr<QObject> m_srvContext; // ends the answers of a lookup given up
    QList<SrvAnswer> m_srv;
    int m_srvWaiting = 0;
    std::optional<FoundAccount> m_result;
    bool m_running = false;
};
