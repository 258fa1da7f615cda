// Built where the core links OpenSSL (Linux).
#if QUARLO_OPENSSL_TRANSPORT

#include "tlscontext.h"

#include "async/workthread.h"
#include "openssltransport.h"

#include <QHash>
#include <ctime>
#include <deque>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <utility>

namespace quarlo {

namespace {

// Bigger socket reads than one TLS record: fewer system calls for the same bytes.
constexpr int readAheadSize = 64 * 1024;

// Sessions that servers gave for resuming a later connection, by the name and port they were
// made with (the certificate was verified for that name then). A resumed handshake skips the
// certificate's chain and signature, most of a handshake's processor time, which a share of
// thousands of small files pays thousands of times over. A TLS 1.3 ticket is used once (the
// server gives new ones on every connection); a TLS 1.2 session is kept for as long as it lasts.
// Filled as connections end, on whichever thread lets them go.
class SessionCache
{
public:
    SessionCache() = default;
    ~SessionCache()
    {
        for (std::deque<SSL_SESSION *> &sessions : m_sessions)
            for (SSL_SESSION *session : sessions)
                SSL_SESSION_free(session);
    }
    SessionCache(const SessionCache &) = delete;
    SessionCache &operator=(const SessionCache &) = delete;

    // Takes the caller's reference.
    void put(const QByteArray &peer, SSL_SESSION *session)
    {
        QMutexLocker lock(&m_mutex);
        std::deque<SSL_SESSION *> &sessions = m_sessions[peer];
        sessions.push_back(session);
        if (sessions.size() > perPeer) {
            SSL_SESSION_free(sessions.front());
            sessions.pop_front();
        }
        m_order.removeOne(peer);
        m_order.append(peer);
        if (m_order.size() > peers) {
            for (SSL_SESSION *old : m_sessions.take(m_order.takeFirst()))
                SSL_SESSION_free(old);
        }
    }

    // A reference of the caller's to the newest session still valid for `peer`, or null.
    SSL_SESSION *take(const QByteArray &peer)
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_sessions.find(peer);
        if (found == m_sessions.end())
            return nullptr;
        std::deque<SSL_SESSION *> &sessions = *found;
        const auto now = std::time(nullptr);
        while (!sessions.empty()) {
            SSL_SESSION *session = sessions.back();
            if (SSL_SESSION_is_resumable(session) != 1 ||
                SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= now) {
                sessions.pop_back();
                SSL_SESSION_free(session);
                continue;
            }
            if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION)
                sessions.pop_back(); // the reference moves to the caller
            else
                SSL_SESSION_up_ref(session);
            return session;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t perPeer = 16;
    static constexpr qsizetype peers = 64;

    QMutex m_mutex;
    QHash<QByteArray, std::deque<SSL_SESSION *>> m_sessions;
    QList<QByteArray> m_order; // the peers, the one given a session last at the end
};

// Where a context keeps its session cache, and a connection its peer; each is deleted with what
// holds it.
int sessionCacheIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void *, void *cache, CRYPTO_EX_DATA *, int, long, void *) {
            delete static_cast<SessionCache *>(cache);
        });
    return index;
}

} // namespace

int peerIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void *, void *peer, CRYPTO_EX_DATA *, int, long,
                                                     void *) { delete static_cast<SessionPeer *>(peer); });
    return index;
}

namespace {

SessionCache *sessionCache(SSL_CTX *context)
{
    return static_cast<SessionCache *>(SSL_CTX_get_ex_data(context, sessionCacheIndex()));
}

// OpenSSL's call with a session a server gave (at the handshake's end in TLS 1.2, with the first
// read after it in TLS 1.3), on the thread that uses the connection. Returns 1 when the reference
// was taken.
int keepSession(SSL *ssl, SSL_SESSION *session)
{
    auto *peer = static_cast<SessionPeer *>(SSL_get_ex_data(ssl, peerIndex()));
    if (!peer || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    peer->given.push_back(session);
    return 1;
}

// A client context with the configuration's authorities and the system's.
SSL_CTX *newContext(const QList<QSslCertificate> &authorities)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Like Qt: a server that closes without close_notify ends the stream; the HTTP framing then
    // decides whether the body is complete.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, readAheadSize);
    SSL_CTX_set_default_verify_paths(context);
    // Clients find their sessions themselves: OpenSSL's own store is keyed for servers.
    if (auto *cache = new SessionCache; SSL_CTX_set_ex_data(context, sessionCacheIndex(), cache) == 1) {
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context, keepSession);
    } else {
        delete cache;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    for (const QSslCertificate &authority : authorities) {
        const QByteArray der = authority.toDer();
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *certificate = d2i_X509(nullptr, &bytes, der.size())) {
            X509_STORE_add_cert(store, certificate); // takes its own reference; a duplicate is fine
            X509_free(certificate);
        }
    }
    ERR_clear_error();
    return context;
}

} // namespace

SSL_SESSION *takeSession(SSL_CTX *context, const QByteArray &peer)
{
    SessionCache *cache = sessionCache(context);
    return cache ? cache->take(peer) : nullptr;
}

// Ends a session without close_notify: the connection is cut, as QSslSocket::abort() does. A
// connection that its owner ends (the body whole, a pause, a cancel) hands the sessions its server
// gave to the cache, marked as ended on purpose (OpenSSL would otherwise take the cut for a broken
// connection and refuse to resume its session). One that failed hands none: whatever broke it,
// its sessions are not used again.
void endSession(SSL *ssl, bool failed)
{
    auto *peer = static_cast<SessionPeer *>(SSL_get_ex_data(ssl, peerIndex()));
    SessionCache *cache = sessionCache(SSL_get_SSL_CTX(ssl));
    if (!failed && SSL_is_init_finished(ssl) && peer && cache) {
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
        for (SSL_SESSION *session : std::exchange(peer->given, {}))
            cache->put(peer->key, session);
    }
    SSL_free(ssl);
}

TrustContexts &TrustContexts::instance()
{
    static TrustContexts *const contexts = new TrustContexts;
    return *contexts;
}

std::shared_ptr<const TrustContext> TrustContexts::forAuthorities(const QList<QSslCertificate> &authorities)
{
    QMutexLocker lock(&m_mutex);
    if (m_current && m_current->authorities == authorities &&
        !(m_current->done.load(std::memory_order_acquire) && !m_current->context))
        return m_current;
    auto build = std::make_shared<TrustContext>();
    build->authorities = authorities;
    m_current = build;
    lock.unlock();
    auto thread =
        std::make_unique<WorkThread>(WorkThread::Role::trustLoader, [this, weak = std::weak_ptr(build)] {
            if (const auto build = weak.lock())
                finish(*build);
        });
    if (!thread->launch())
        finish(*build); // on the caller's thread, then
    WorkThread::retire(std::move(thread));
    return build;
}

void TrustContexts::finish(TrustContext &build)
{
    if (const std::function<void()> hook = OpenSslTransport::beforeTrustLoad)
        hook();
    build.context = newContext(build.authorities);
    build.done.store(true, std::memory_order_release);
    Q_EMIT built();
}

} // namespace quarlo

#endif // QUARLO_OPENSSL_TRANSPORT
