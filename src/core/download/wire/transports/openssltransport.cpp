// Built where the core links OpenSSL (Linux); other platforms use SslSocketTransport.
#if QUARLO_OPENSSL_TRANSPORT

#include "openssltransport.h"

#include "async/workthread.h"

#include <QHostAddress>
#include <QMutex>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarlo {

namespace {

// Bigger socket reads than one TLS record: fewer system calls for the same bytes.
constexpr int readAheadSize = 64 * 1024;
// What the connections together may decrypt in one turn of the event loop, shared out among
// those open, each given at least the minimum: reading dozens of fast connections dry at once held
// the loop for tens of ms, while a few large turns cost less CPU than many small ones.
constexpr qint64 bytesPerTurn = 4 * 1024 * 1024;
constexpr qint64 minimumTurn = 128 * 1024;
std::atomic<int> openTransports = 0;

qint64 turnLimit()
{
    return std::max(minimumTurn, bytesPerTurn / std::max(openTransports.load(std::memory_order_relaxed), 1));
}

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

int peerIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void *, void *peer, CRYPTO_EX_DATA *, int, long,
                                                     void *) { delete static_cast<SessionPeer *>(peer); });
    return index;
}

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

namespace {

// Builds the contexts on a thread of their own; `built` tells the connections that wait.
class TrustContexts : public QObject
{
    Q_OBJECT

public:
    // Never deleted: a build may still be ending when the statics go.
    static TrustContexts &instance()
    {
        static TrustContexts *const contexts = new TrustContexts;
        return *contexts;
    }

    // The build for these authorities: the current one, or one started now in its place (also
    // after a build that could make no context).
    std::shared_ptr<const TrustContext> forAuthorities(const QList<QSslCertificate> &authorities)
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

Q_SIGNALS:
    void built();

private:
    void finish(TrustContext &build)
    {
        if (const std::function<void()> hook = OpenSslTransport::beforeTrustLoad)
            hook();
        build.context = newContext(build.authorities);
        build.done.store(true, std::memory_order_release);
        Q_EMIT built();
    }

    QMutex m_mutex;
    std::shared_ptr<TrustContext> m_current;
};

int sendWithoutSigpipe(BIO *bio, const char *data, int size)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    ssize_t sent = 0;
    do {
        sent = ::send(fd, data, size_t(std::max(size, 0)), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(int(sent)))
        BIO_set_retry_write(bio);
    return int(sent);
}

// SSL_set_tlsext_host_name() without its macro's old-style cast.
bool sendServerName(SSL *ssl, const QByteArray &name)
{
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char *>(name.constData())) == 1;
}

QString errorQueueText()
{
    QString text;
    while (const unsigned long error = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        if (!text.isEmpty())
            text += QStringLiteral("; ");
        text += QString::fromLatin1(buffer);
    }
    return text;
}

// The text of a failed call: the certificate's fault, the system's error or OpenSSL's.
QString failureText(SSL *ssl, const QString &what, int error, int errorNumber)
{
    QString reason;
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK)
        reason = QString::fromLatin1(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    else if (error == SSL_ERROR_SYSCALL && errorNumber != 0)
        reason = qt_error_string(errorNumber);
    const QString queued = errorQueueText();
    if (reason.isEmpty())
        reason = queued.isEmpty() ? QStringLiteral("the connection was closed") : queued;
    return what + QStringLiteral(": ") + reason;
}

NetworkFailure::Kind failureKind(int error)
{
    return error == SSL_ERROR_SYSCALL ? NetworkFailure::Kind::socket : NetworkFailure::Kind::tls;
}

// An open session read by one thread with poll(): the socket stays non-blocking, and an eventfd
// ends a wait at once. The session and the descriptors close with the last owner, which may be
// the reading thread after the connection is long gone.
class OpenSslStream final : public DetachedStream
{
public:
    OpenSslStream(SSL *ssl, int fd, int wake) : m_ssl(ssl), m_fd(fd), m_wake(wake) {}
    ~OpenSslStream() override
    {
        endSession(m_ssl, m_failed);
        ::close(m_fd);
        ::close(m_wake);
    }
    OpenSslStream(const OpenSslStream &) = delete;
    OpenSslStream &operator=(const OpenSslStream &) = delete;

    qint64 read(char *data, qint64 size, std::chrono::milliseconds wait, qint64 due) override
    {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + wait;
        const int lowWater = wakeThreshold(due);
        for (;;) {
            if (m_interrupted.load(std::memory_order_acquire) || size <= 0)
                return 0;
            ERR_clear_error();
            size_t received = 0;
            const int result = SSL_read_ex(m_ssl, data, size_t(size), &received);
            const int errorNumber = errno;
            if (result == 1)
                return qint64(received);
            const int error = SSL_get_error(m_ssl, result);
            if (error == SSL_ERROR_ZERO_RETURN)
                return end;
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                m_failed = true;
                throw NetworkFailure(
                    failureKind(error),
                    failureText(m_ssl, QStringLiteral("Receiving failed"), error, errorNumber));
            }
            // Rounded up: the last fraction of a millisecond is waited for, not polled.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now());
            if (left <= milliseconds::zero())
                return 0;
            pollfd fds[2] = {{m_fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                             {m_wake, POLLIN, 0}};
            // With a threshold set, the socket may hold fewer bytes that a wake would have taken:
            // they are taken after gatherTime at the latest.
            const milliseconds longest = lowWater > 1 ? gatherTime : milliseconds(60'000);
            const int ready = ::poll(fds, 2, int(std::min(left, longest).count()));
            if (ready < 0 && errno != EINTR) {
                m_failed = true;
                throw NetworkFailure(NetworkFailure::Kind::socket,
                                     QStringLiteral("Receiving failed: ") + qt_error_string(errno));
            }
        }
    }

    void interrupt() override
    {
        m_interrupted.store(true, std::memory_order_release);
        const eventfd_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }

    bool isInterrupted() const override { return m_interrupted.load(std::memory_order_acquire); }

private:
    // The bytes that the socket must hold before poll() wakes the reader (SO_RCVLOWAT): on a fast
    // connection it would otherwise wake for every packet, and those wake-ups cost more of the
    // processor than the decryption. Never more than are sure to come: OpenSSL may already hold
    // the start of a record, so that record's bytes are left out.
    int wakeThreshold(qint64 due)
    {
        constexpr qint64 mostHeld =
            SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + SSL3_RT_HEADER_LENGTH;
        const int threshold = int(std::clamp<qint64>(due - mostHeld, 1, gatherLimit));
        if (threshold != m_lowWater &&
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &threshold, sizeof threshold) == 0)
            m_lowWater = threshold;
        return m_lowWater;
    }

    // Large enough to take several packets per wake; small against the receive window that the
    // kernel keeps for the connection (it grows the buffer to twice the threshold at least).
    static constexpr qint64 gatherLimit = 128 * 1024;

    SSL *const m_ssl;
    const int m_fd;
    const int m_wake;
    int m_lowWater = 1;
    bool m_failed = false; // the reading thread's, until it lets the stream go
    std::atomic<bool> m_interrupted{false};
};

} // namespace

BIO *newSocketBioWithoutSigpipe(int fd)
{
    // OpenSSL's socket BIO with the write replaced: reading, the descriptor's control and the
    // rest stay OpenSSL's own (SSL_get_fd still finds the descriptor).
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *own = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (own) {
            BIO_meth_set_write(own, sendWithoutSigpipe);
            BIO_meth_set_read(own, BIO_meth_get_read(socket));
            BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(socket));
            BIO_meth_set_create(own, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(own, BIO_meth_get_destroy(socket));
        }
        return own;
    }();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio)
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

OpenSslTransport::OpenSslTransport(const QSslConfiguration &tls, QObject *parent)
    : StorageTransport(parent), m_trust(TrustContexts::instance().forAuthorities(tls.caCertificates()))
{
}

OpenSslTransport::~OpenSslTransport()
{
    close();
}

void OpenSslTransport::open(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
    m_stage = Stage::connecting;
    m_tcp = std::make_unique<QTcpSocket>();
    connect(m_tcp.get(), &QAbstractSocket::connected, this, &OpenSslTransport::onConnected);
    connect(m_tcp.get(), &QAbstractSocket::errorOccurred, this, &OpenSslTransport::onSocketError);
    m_tcp->connectToHost(host, port);
}

void OpenSslTransport::onSocketError()
{
    if (m_stage == Stage::connecting)
        failLater(NetworkFailure::Kind::socket, m_tcp->errorString());
}

void OpenSslTransport::onConnected()
{
    if (m_stage != Stage::connecting)
        return;
    // A descriptor of our own for the connection; Qt's is closed without touching the connection.
    m_fd = ::fcntl(int(m_tcp->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    const int errorNumber = errno;
    m_tcp->disconnect(this);
    m_tcp->abort();
    m_tcp.release()->deleteLater(); // this runs inside one of its signals
    if (m_fd < 0) {
        failLater(NetworkFailure::Kind::socket, qt_error_string(errorNumber));
        return;
    }
    // Connected first, so that a build ending between the look and the connection is not missed;
    // a signal that comes after the context was found finds the stage moved on.
    m_stage = Stage::awaitingTrust;
    connect(&TrustContexts::instance(), &TrustContexts::built, this, &OpenSslTransport::onTrustBuilt,
            Qt::UniqueConnection);
    onTrustBuilt();
}

void OpenSslTransport::onTrustBuilt()
{
    if (m_stage != Stage::awaitingTrust || !m_trust->done.load(std::memory_order_acquire))
        return;
    disconnect(&TrustContexts::instance(), &TrustContexts::built, this, &OpenSslTransport::onTrustBuilt);
    BIO *bio = nullptr;
    if (!m_trust->context || !(m_ssl = SSL_new(m_trust->context)) ||
        !(bio = newSocketBioWithoutSigpipe(m_fd))) {
        failLater(NetworkFailure::Kind::tls,
                  sslFailure(QStringLiteral("TLS set-up failed"), SSL_ERROR_SSL, 0));
        return;
    }
    SSL_set_bio(m_ssl, bio, bio); // owned by the session from here
    // The certificate must name the host: an address literal as an IP entry, a name (in its ASCII
    // form, as the certificate holds it) as a DNS entry, also sent as SNI.
    const QHostAddress address(m_host);
    const QByteArray name = address.isNull() ? QUrl::toAce(m_host) : m_host.toLatin1();
    X509_VERIFY_PARAM *verify = SSL_get0_param(m_ssl);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = address.isNull()
                           ? sendServerName(m_ssl, name) && SSL_set1_host(m_ssl, name.constData()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(verify, name.constData()) == 1;
    if (name.isEmpty() || !named) {
        failLater(NetworkFailure::Kind::tls,
                  sslFailure(QStringLiteral("TLS set-up failed"), SSL_ERROR_SSL, 0));
        return;
    }
    // A session this peer gave before, verified for the same name, resumes instead of a full
    // handshake; what the peer gives on this connection is kept under the same key.
    auto peer = std::make_unique<SessionPeer>();
    peer->key = name + ':' + QByteArray::number(m_port);
    if (SessionCache *cache = sessionCache(m_trust->context)) {
        if (SSL_SESSION *session = cache->take(peer->key)) {
            SSL_set_session(m_ssl, session); // a reference of its own; a refused one means a full handshake
            SSL_SESSION_free(session);
        }
    }
    if (SSL_set_ex_data(m_ssl, peerIndex(), peer.get()) == 1)
        peer.release(); // freed with the session
    ERR_clear_error();
    SSL_set_connect_state(m_ssl);
    m_readable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    m_readable->setEnabled(false);
    m_writable->setEnabled(false);
    connect(m_readable.get(), &QSocketNotifier::activated, this, &OpenSslTransport::onReadable);
    connect(m_writable.get(), &QSocketNotifier::activated, this, &OpenSslTransport::onWritable);
    m_stage = Stage::handshaking;
    handshake();
}

void OpenSslTransport::handshake()
{
    ERR_clear_error();
    const int result = SSL_connect(m_ssl);
    const int errorNumber = errno;
    if (result == 1) {
        m_stage = Stage::open;
        ++openTransports;
        m_readable->setEnabled(true); // for the answer
        Q_EMIT encrypted();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    // A connection cut during the handshake is a passing trouble of the network, like a cut during
    // the body (and as the Windows transport reports it); a refused certificate is not.
    const bool cut = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN;
    if (!awaitSocket(error))
        failLater(cut ? NetworkFailure::Kind::socket : NetworkFailure::Kind::tls,
                  sslFailure(QStringLiteral("TLS handshake failed"), error, errorNumber));
}

void OpenSslTransport::send(const QByteArray &bytes)
{
    if (m_stage != Stage::open)
        return;
    m_outgoing = bytes;
    flush();
}

void OpenSslTransport::flush()
{
    if (m_outgoing.isEmpty())
        return;
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(m_ssl, m_outgoing.constData(), size_t(m_outgoing.size()), &written);
    const int errorNumber = errno;
    if (result == 1) {
        m_outgoing.clear();
        Q_EMIT sent();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (!awaitSocket(error))
        failLater(failureKind(error),
                  sslFailure(QStringLiteral("Sending the request failed"), error, errorNumber));
}

qint64 OpenSslTransport::read(char *data, qint64 size)
{
    if (m_stage != Stage::open || m_atEnd || size <= 0)
        return 0;
    if (m_turnBytes >= turnLimit()) {
        wakeNextTurn();
        return 0;
    }
    ERR_clear_error();
    size_t received = 0;
    const int result = SSL_read_ex(m_ssl, data, size_t(size), &received);
    const int errorNumber = errno;
    if (result == 1) {
        m_turnBytes += qint64(received);
        return qint64(received);
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_WRITE)
        m_readWantsWrite = true;
    if (awaitSocket(error))
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        m_atEnd = true;
        return 0;
    }
    failLater(failureKind(error), sslFailure(QStringLiteral("Receiving failed"), error, errorNumber));
    return 0;
}

bool OpenSslTransport::awaitSocket(int error)
{
    // Once the stream is open, readability is watched only from a read that found nothing until
    // the next signal: a socket left unread (a full disk buffer) must not wake the loop again and
    // again.
    if (error == SSL_ERROR_WANT_READ) {
        m_readable->setEnabled(true);
        return true;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        m_writable->setEnabled(true);
        return true;
    }
    return false;
}

void OpenSslTransport::wakeNextTurn()
{
    if (m_wakePosted)
        return;
    m_wakePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_wakePosted = false;
            m_turnBytes = 0;
            if (m_stage == Stage::open)
                Q_EMIT readyRead();
        },
        Qt::QueuedConnection);
}

void OpenSslTransport::onReadable()
{
    m_readable->setEnabled(false);
    m_turnBytes = 0;
    if (resume())
        Q_EMIT readyRead();
}

void OpenSslTransport::onWritable()
{
    m_writable->setEnabled(false);
    if (resume() && std::exchange(m_readWantsWrite, false))
        Q_EMIT readyRead();
}

bool OpenSslTransport::resume()
{
    if (m_stage == Stage::handshaking) {
        handshake();
        return false;
    }
    if (m_stage != Stage::open)
        return false;
    flush();
    return m_stage == Stage::open;
}

void OpenSslTransport::failLater(NetworkFailure::Kind kind, const QString &message)
{
    if (m_stage == Stage::ended)
        return;
    m_failed = true;
    close();
    QMetaObject::invokeMethod(
        this, [this, kind, message] { Q_EMIT failed(kind, message); }, Qt::QueuedConnection);
}

QString OpenSslTransport::sslFailure(const QString &what, int error, int errorNumber) const
{
    return failureText(m_ssl, what, error, errorNumber);
}

std::shared_ptr<DetachedStream> OpenSslTransport::detach()
{
    if (m_stage != Stage::open || m_atEnd)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return nullptr; // read on the loop then
    m_readable->setEnabled(false);
    m_writable->setEnabled(false);
    m_detached =
        std::make_shared<OpenSslStream>(std::exchange(m_ssl, nullptr), std::exchange(m_fd, -1), wake);
    --openTransports;
    m_stage = Stage::detached;
    return m_detached;
}

void OpenSslTransport::abort()
{
    close();
}

void OpenSslTransport::close()
{
    if (m_stage == Stage::open)
        --openTransports;
    m_stage = Stage::ended;
    if (m_detached) {
        m_detached->interrupt();
        m_detached.reset();
    }
    // Switched off before the descriptor goes, and kept until the destructor: this can run inside
    // one of their signals.
    if (m_readable)
        m_readable->setEnabled(false);
    if (m_writable)
        m_writable->setEnabled(false);
    if (m_ssl) {
        endSession(m_ssl, m_failed);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_tcp) {
        m_tcp->disconnect(this);
        m_tcp->abort();
        m_tcp.release()->deleteLater();
    }
}

} // namespace quarlo

#include "openssltransport.moc"

#endif // QUARLO_OPENSSL_TRANSPORT
