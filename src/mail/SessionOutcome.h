#pragma once

#include <QString>

// How the conversation with one account's server ended.
struct SessionOutcome
{
    enum class Kind {
        Ok,
        LoginRefused, // the greeting, USER or PASS was refused, or the greeting never came
        FetchFailed,  // STAT, a listing or a TOP was refused
        TimedOut,     // a reply did not come within the reply time-out
        Closed,       // the server closed the connection in the middle of the conversation
        TlsFailure,   // the TLS handshake failed or the certificate was refused
        StlsRefused,  // the server would not start TLS: nothing was sent in the clear
        CutOff,       // a reply outgrew its cap and reading stopped
        SocketError,  // the connection could not be made or failed otherwise
        NotChecked,   // the password could not be had, or a stored value cannot be sent
        SignInNeeded, // the account's sign-in was refused or revoked: only signing in again helps
        Stopped,      // the program ended the conversation (it is quitting)
    };

    Kind kind = Kind::Ok;
    // The failure as one line, as the log tells it ("ログインに失敗しました: -ERR [AUTH] ..."):
    // what failed first, the server's own line where it refused. Empty for Ok.
    QString text;
    // The server's status line where it refused, else empty.
    QString serverLine;

    bool Ok() const { return kind == Kind::Ok; }
};
