#pragma once

#include "mail/FoundAccount.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TextSocket;
class QTimer;

// The usual host names of a domain's mail servers (imap., pop. and mail.), each tried at once
// with a short connection that goes as far as the server's greeting over TLS with its
// certificate verified: implicit TLS on 993 and 995, then STARTTLS on 143 and 110. No user name
// or password is sent. The best server that answered is taken, in that order.
class ServerGuess : public QObject
{
    Q_OBJECT

public:
    // Where a guess is tried: the host and port it names, unless a test points them elsewhere.
    using Target = std::function<std::pair<QString, quint16>(const QString& host, quint16 port)>;

    explicit ServerGuess(QObject* parent = nullptr);
    ~ServerGuess() override;

    void SetTarget(Target target) { m_target = std::move(target); }
    void SetTimeout(int ms) { m_timeoutMs = ms; }

    // The servers guessed for a domain, in the order they are preferred.
    static QList<FoundServer> Candidates(const QString& domain);

    // Starts every try and returns; Finished follows, never during this call.
    void Start(const QString& domain);
    void Abort();

    const std::optional<FoundServer>& Result() const { return m_result; }

Q_SIGNALS:
    void Finished();

private:
    struct Try;
    void Received(Try& attempt);
    void Ended(Try& attempt, bool answered);
    void Decide();

    Target m_target;
    int m_timeoutMs = 5000;
    std::vector<std::unique_ptr<Try>> m_tries;
    QTimer* m_deadline;
    std::optional<FoundServer> m_result;
    bool m_finished = true;
};
