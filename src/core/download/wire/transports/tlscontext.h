#pragma once

// The client contexts of the OpenSSL transport: their trust, loaded off the event loop, and the
// sessions their servers gave, kept for resuming.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <atomic>
#include <memory>
#include <openssl/ssl.h>
#include <vector>

namespace quarlo {

// One context for every connection of the same trust, built once: loading the system's
// certificate bundle takes tens of milliseconds (28 ms here), which held the event loop at the
// first connection of every run. A connection holds its trust's build, and each of its sessions
// a reference to the context, so a context replaced by another trust lives on while used.
struct TrustContext {
    QList<QSslCertificate> authorities;
    SSL_CTX *context = nullptr; // set before `done`; stays null when none could be made
    std::atomic<bool> done = false;

    TrustContext() = default;
    TrustContext(const TrustContext &) = delete;
    TrustContext &operator=(const TrustContext &) = delete;
    ~TrustContext()
    {
        if (context)
            SSL_CTX_free(context);
    }
};

// Builds the contexts on a thread of their own; `built` tells the connections that wait.
class TrustContexts : public QObject
{
    Q_OBJECT

public:
    // Never deleted: a build may still be ending when the statics go.
    static TrustContexts &instance();

    // The build for these authorities: the current one, or one started now in its place (also
    // after a build that could make no context).
    std::shared_ptr<const TrustContext> forAuthorities(const QList<QSslCertificate> &authorities);

Q_SIGNALS:
    void built();

private:
    void finish(TrustContext &build);

    QMutex m_mutex;
    std::shared_ptr<TrustContext> m_current;
};

// What a connection knows of its peer for the cache: its key, and the sessions it gave on this
// connection, which reach the cache only once the connection has ended well.
struct SessionPeer {
    QByteArray key;
    std::vector<SSL_SESSION *> given;

    ~SessionPeer()
    {
        for (SSL_SESSION *session : given)
            SSL_SESSION_free(session);
    }
};

// Where a connection keeps its peer (deleted with the connection).
int peerIndex();

// A reference of the caller's to the newest session that `context`'s connections were given by
// `peer` and that is still valid, or null.
SSL_SESSION *takeSession(SSL_CTX *context, const QByteArray &peer);

// Ends a session without close_notify: the connection is cut, as QSslSocket::abort() does. A
// connection that its owner ends (the body whole, a pause, a cancel) hands the sessions its server
// gave to the cache, marked as ended on purpose (OpenSSL would otherwise take the cut for a broken
// connection and refuse to resume its session). One that failed hands none: whatever broke it,
// its sessions are not used again.
void endSession(SSL *ssl, bool failed);

} // namespace quarlo
