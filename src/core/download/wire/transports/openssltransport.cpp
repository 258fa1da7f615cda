// Built where the core links OpenSSL (Linux); other platforms use SslSocketTransport.
#if QUARLO_OPENSSL_TRANSPORT

#include "openssltransport.h"

#include "async/workpool.h"
#include "socketbio.h"
#include "tlscontext.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The session and its socket until the stream opens or is detached, shared with a step of the
// handshake on the pool: they close with the last owner, so that a step the loop left behind
// never works on a descriptor that was closed (and maybe made anew for another connection).
struct OpenSslTransport::Link {
    SSL *ssl = nullptr;
    int fd = -1;
    bool failed = false; // set by the loop before it lets go
    QMutex receiverMutex;
    OpenSslTransport *receiver = nullptr; // cleared by the loop, under receiverMutex, as it lets go

    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link()
    {
        if (ssl)
            endSession(ssl, failed);
        if (fd >= 0)
            ::close(fd);
    }
};

// What one step of the handshake came to, for the loop.
struct OpenSslTransport::Step {
    bool done = false;
    int error = SSL_ERROR_NONE;
    QString failure; // the text of a failed step, read on its thread (OpenSSL's errors are per thread)
};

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
    if (m_fd >= 0) {
        m_link = std::make_shared<Link>();
        m_link->fd = m_fd;
        m_link->receiver = this;
    }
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

namespace {

// The connections in their handshake, and those waiting for their turn to begin one, in order. A
// connection in its handshake holds OpenSSL's buffers for it (some 90 KiB): 2000 connections that
// all began at once held 200 MiB. Each one's set-up also takes the loop a little, which once a
// trust was built came for every waiting connection in the same turn. Only on the event loop.
constexpr int mostHandshaking = 32;
int handshaking = 0;
std::deque<QPointer<OpenSslTransport>> &waitingForTurn()
{
    static std::deque<QPointer<OpenSslTransport>> waiting;
    return waiting;
}

} // namespace

void OpenSslTransport::onTrustBuilt()
{
    if (m_stage != Stage::awaitingTrust || !m_trust->done.load(std::memory_order_acquire))
        return;
    disconnect(&TrustContexts::instance(), &TrustContexts::built, this, &OpenSslTransport::onTrustBuilt);
    if (handshaking >= mostHandshaking) {
        m_stage = Stage::awaitingTurn;
        waitingForTurn().emplace_back(this);
        return;
    }
    beginHandshake();
}

void OpenSslTransport::endHandshake()
{
    --handshaking;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return; // the program is ending
    // The next that waits begins in a turn of its own: this may run inside another's close.
    QMetaObject::invokeMethod(
        application,
        [] {
            std::deque<QPointer<OpenSslTransport>> &waiting = waitingForTurn();
            while (!waiting.empty() && handshaking < mostHandshaking) {
                const QPointer<OpenSslTransport> next = waiting.front();
                waiting.pop_front();
                if (next && next->m_stage == Stage::awaitingTurn)
                    next->beginHandshake();
            }
        },
        Qt::QueuedConnection);
}

void OpenSslTransport::beginHandshake()
{
    BIO *bio = nullptr;
    if (!m_trust->context || !(m_ssl = m_link->ssl = SSL_new(m_trust->context)) ||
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
    if (SSL_SESSION *session = takeSession(m_trust->context, peer->key)) {
        SSL_set_session(m_ssl, session); // a reference of its own; a refused one means a full handshake
        SSL_SESSION_free(session);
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
    ++handshaking;
    handshake();
}

void OpenSslTransport::handshake()
{
    // Each step (the hello with its key, then the server's answer: its certificate's chain and
    // signature, the key exchange) takes a processor for a millisecond or more, longer on a system
    // whose policy puts the slower curves first; dozens of connections starting together held the
    // loop for tens of ms. The steps run on the pool, the waits for the socket stay here.
    m_stepPending = true;
    const bool queued = WorkPool::handshakes().submit([link = m_link] {
        if (const std::function<void()> hook = beforeHandshakeStep)
            hook();
        {
            QMutexLocker lock(&link->receiverMutex);
            if (!link->receiver)
                return; // left behind: the connection has ended
        }
        Step step;
        ERR_clear_error();
        const int result = SSL_connect(link->ssl);
        const int errorNumber = errno;
        step.done = result == 1;
        if (!step.done) {
            step.error = SSL_get_error(link->ssl, result);
            if (step.error != SSL_ERROR_WANT_READ && step.error != SSL_ERROR_WANT_WRITE)
                step.failure =
                    failureText(link->ssl, QStringLiteral("TLS handshake failed"), step.error, errorNumber);
        }
        ERR_clear_error();
        QMutexLocker lock(&link->receiverMutex);
        // Posted events die with their receiver, so nothing reaches a transport that is gone.
        if (OpenSslTransport *transport = link->receiver) {
            QMetaObject::invokeMethod(
                transport, [transport, step] { transport->onHandshakeStep(step); }, Qt::QueuedConnection);
        }
    });
    if (!queued) {
        m_stepPending = false;
        const DownloadFailure refused = WorkThread::refused();
        failLater(NetworkFailure::Kind::other, refused.text());
    }
}

void OpenSslTransport::onHandshakeStep(const Step &step)
{
    if (!m_stepPending || m_stage != Stage::handshaking)
        return;
    m_stepPending = false;
    if (step.done) {
        m_stage = Stage::open;
        endHandshake();
        ++openTransports;
        m_readable->setEnabled(true); // for the answer
        Q_EMIT encrypted();
        return;
    }
    // A connection cut during the handshake is a passing trouble of the network, like a cut during
    // the body (and as the Windows transport reports it); a refused certificate is not.
    const bool cut = step.error == SSL_ERROR_SYSCALL || step.error == SSL_ERROR_ZERO_RETURN;
    if (!awaitSocket(step.error))
        failLater(cut ? NetworkFailure::Kind::socket : NetworkFailure::Kind::tls, step.failure);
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
    m_detached = std::make_shared<OpenSslStream>(std::exchange(m_link->ssl, nullptr),
                                                 std::exchange(m_link->fd, -1), wake);
    releaseLink();
    --openTransports;
    m_stage = Stage::detached;
    return m_detached;
}

void OpenSslTransport::abort()
{
    close();
}

void OpenSslTransport::releaseLink()
{
    if (m_link) {
        // A step still on the pool leaves the session unfinished: it is never resumed.
        m_link->failed = m_failed || m_stepPending;
        QMutexLocker lock(&m_link->receiverMutex);
        m_link->receiver = nullptr;
    }
    m_link.reset(); // the session and the socket close now, or as the step lets them go
    m_ssl = nullptr;
    m_fd = -1;
    m_stepPending = false;
}

void OpenSslTransport::close()
{
    if (m_stage == Stage::open)
        --openTransports;
    if (m_stage == Stage::handshaking)
        endHandshake();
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
    releaseLink();
    if (m_tcp) {
        m_tcp->disconnect(this);
        m_tcp->abort();
        m_tcp.release()->deleteLater();
    }
}

} // namespace quarlo

#endif // QUARLO_OPENSSL_TRANSPORT
