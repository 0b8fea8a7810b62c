/*
 * Runs the search as a chain of asynchronous steps, where a step that comes up empty calls the
 * next one and a hit goes through Found, which ends the chain. m_running is the shared switch:
 * Start sets it, while Found, NothingFound and Abort clear it, and late callbacks test it before
 * they act. The worker of the current step sits in a unique_ptr member, so that Abort can end it
 * by destroying it. A step that has its answer releases its worker and deletes it later, because
 * the code is then running inside a signal of that worker.
 */
#include "mail/AccountLookup.h"

#include "mail/ProviderTable.h"

#include <QDnsLookup>
#include <QTimer>

#include <algorithm>

// The query object is a child of context and the connection is bound to context as well, so
// destroying context ends the query without a call of done.
void DnsSrvResolver::Lookup(const QString& name, QObject* context, Done done)
{
    auto* lookup = new QDnsLookup(QDnsLookup::SRV, name, context);
    QObject::connect(lookup, &QDnsLookup::finished, context, [lookup, done] {
        QList<SrvRecord> records;
        if (lookup->error() == QDnsLookup::NoError) {
            for (const QDnsServiceRecord& record : lookup->serviceRecords())
                records.append(
                    {record.target(), record.port(), record.priority(), record.weight()});
        }
        lookup->deleteLater();
        done(records);
    });
    lookup->lookup();
}

AccountLookup::AccountLookup(QObject* parent) : QObject(parent) {}

AccountLookup::~AccountLookup() { Abort(); }

QList<QUrl> AccountLookup::ConfigUrls(const QString& domain)
{
    return {
        QUrl(QStringLiteral("https://autoconfig.%1/mail/config-v1.1.xml").arg(domain)),
        QUrl(QStringLiteral("https://%1/.well-known/autoconfig/mail/config-v1.1.xml").arg(domain))};
}

// Ends a lookup still under way before the state is set anew. A table hit is copied into the
// lambda and delivered by a zero timer, which keeps Finished out of this call.
void AccountLookup::Start(const MailAddress& address)
{
    Abort();
    m_address = address;
    m_result.reset();
    m_running = true;
    if (const Provider* provider = ProviderTable::Builtin().ForDomain(address.domain)) {
        FoundAccount found = ProviderTable::Fill(*provider, address);
        QTimer::singleShot(0, this, [this, found] { Found(found); });
        return;
    }
    QTimer::singleShot(0, this, &AccountLookup::TryAutoconfig);
}

// Stops without emitting Finished, so a caller waiting for the signal gets none after this.
// Destroying m_srvContext takes the deadline timer with it, as the timer is its child. m_result is
// left as it was.
void AccountLookup::Abort()
{
    m_running = false;
    m_fetch.reset();
    m_guess.reset();
    m_srvContext.reset();
    m_srvWaiting = 0;
}

void AccountLookup::TryAutoconfig()
{
    if (!m_running)
        return;
    m_fetch = std::make_unique<AutoconfigFetch>(m_seams.fetch);
    connect(m_fetch.get(), &AutoconfigFetch::Finished, this, [this] {
        // The result is copied while m_fetch still points to the fetch; after the release below
        // the member is null.
        std::optional<FoundAccount> found = m_fetch->Result();
        m_fetch.release()->deleteLater(); // its own signal is running
        if (!found) {
            TrySrv();
            return;
        }
        found->note = QStringLiteral("プロバイダーが公開している自動設定から読み込みました。");
        Found(std::move(*found));
    });
    m_fetch->Start(m_seams.configUrls ? m_seams.configUrls(m_address.domain)
                                      : ConfigUrls(m_address.domain),
                   m_address);
}

void AccountLookup::TrySrv()
{
    using S = SettingsValues;
    // Entry i belongs to names[i]: an answer is filed by index alone, so both lists must keep the
    // same length and order. Security 1 is implicit TLS, 2 is STARTTLS.
    m_srv = {{S::Imap, 1, {}}, {S::Pop3, 1, {}}, {S::Imap, 2, {}}, {S::Pop3, 2, {}}};
    const QStringList names = {QStringLiteral("_imaps._tcp."), QStringLiteral("_pop3s._tcp."),
                               QStringLiteral("_imap._tcp."), QStringLiteral("_pop3._tcp.")};
    if (!m_seams.resolver)
        m_seams.resolver = std::make_shared<DnsSrvResolver>();
    m_srvContext = std::make_unique<QObject>();
    // The full count is set before the first query goes out, so that only the last of the four
    // answers can bring it to zero.
    m_srvWaiting = int(names.size());
    auto* deadline = new QTimer(m_srvContext.get());
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, &AccountLookup::SrvDone); // with what has come
    deadline->start(m_seams.srvTimeoutMs);
    for (qsizetype i = 0; i < names.size(); ++i)
        m_seams.resolver->Lookup(
            names[i] + m_address.domain, m_srvContext.get(),
            [this, i](const QList<SrvRecord>& records) { SrvAnswered(size_t(i), records); });
}

// A count of zero means that the step is already decided, by the last answer or by the deadline;
// an answer arriving after that is dropped.
void AccountLookup::SrvAnswered(size_t index, const QList<SrvRecord>& records)
{
    if (!m_running || m_srvWaiting == 0)
        return;
    m_srv[qsizetype(index)].records = records;
    if (--m_srvWaiting == 0)
        SrvDone();
}

void AccountLookup::SrvDone()
{
    m_srvWaiting = 0;
    m_srvContext.release()->deleteLater(); // a lookup's own signal may be running
    const QList<FoundServer> servers = ChooseSrv(m_srv);
    if (servers.isEmpty()) {
        TryGuess();
        return;
    }
    FoundAccount found;
    found.source = FoundAccount::Source::Srv;
    found.servers = servers;
    // SRV records carry no user name, so the whole address is proposed.
    found.user = m_address.Text();
    found.note = QStringLiteral("ドメインの DNS (SRV レコード) が示すサーバーです。ユーザー名がメー"
                                "ルアドレスと違うときは書き換えて下さい。");
    Found(std::move(found));
}

// Ranks by TLS kind, then lower priority value, then IMAP before POP3, then higher weight. With
// the same TLS kind, POP3 at priority 0 comes before IMAP at priority 10; at equal priority IMAP
// comes first even if the POP3 record has more weight.
QList<FoundServer> AccountLookup::ChooseSrv(const QList<SrvAnswer>& answers)
{
    struct Ranked
    {
        FoundServer server;
        int tls;
        quint16 priority;
        quint16 weight;
    };
    QList<Ranked> ranked;
    for (const SrvAnswer& answer : answers) {
        for (const SrvRecord& record : answer.records) {
            QString target = record.target;
            // Without its final dot a target compares equal to the same host written without one,
            // and the target "." becomes empty and is skipped below.
            if (target.endsWith(u'.'))
                target.chop(1);
            target = target.toLower();
            if (target.isEmpty() || record.port == 0 || !IsHostName(target))
                continue; // "." : not offered
            ranked.append({{answer.protocol, target, record.port, answer.security},
                           answer.security == 1 ? 0 : 1,
                           record.priority,
                           record.weight});
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.tls != b.tls)
            return a.tls < b.tls;
        if (a.priority != b.priority)
            return a.priority < b.priority;
        if (a.server.protocol != b.server.protocol)
            return a.server.protocol == SettingsValues::Imap;
        return a.weight > b.weight;
    });
    QList<FoundServer> servers;
    // Duplicates are removed after sorting, so a server offered twice keeps its better rank.
    for (const Ranked& r : ranked)
        if (!servers.contains(r.server))
            servers.append(r.server);
    return servers;
}

void AccountLookup::TryGuess()
{
    m_guess = std::make_unique<ServerGuess>();
    m_guess->SetTarget(m_seams.guessTarget);
    m_guess->SetTimeout(m_seams.guessTimeoutMs);
    connect(m_guess.get(), &ServerGuess::Finished, this, [this] {
        const std::optional<FoundServer> server = m_guess->Result();
        m_guess.release()->deleteLater();
        if (!server) {
            NothingFound();
            return;
        }
        FoundAccount found;
        found.source = FoundAccount::Source::Guess;
        found.servers = {*server};
        found.user = m_address.Text();
        found.note =
            QStringLiteral("よく使われるサーバー名から推測した設定です。プロバイダーの案内と"
                           "照らし合わせて確かめてから OK を押して下さい。");
        Found(std::move(found));
    });
    m_guess->Start(m_address.domain);
}

// A hit that was queued before Abort ends here without a signal. The result is stored and
// m_running cleared before Finished goes out, so a handler sees the final state and may call Start
// again.
void AccountLookup::Found(FoundAccount found)
{
    if (!m_running)
        return;
    m_result = std::move(found);
    m_running = false;
    Q_EMIT Finished();
}

// Start has already emptied m_result, so Finished with no result is how the caller learns that
// every step failed.
void AccountLookup::NothingFound()
{
    m_running = false;
    Q_EMIT Finished();
}
