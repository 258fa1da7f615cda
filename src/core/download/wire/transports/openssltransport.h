#pragma once

#include "download/wire/storagetransport.h"
#include "socketbio.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <functional>
#include <memory>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;

namespace quarlo {

struct TrustContext;

// The transport on OpenSSL, reading the socket itself: SSL_read decrypts straight into the
// caller's buffer. QSslSocket copies every byte three times on the way (socket buffer, memory
// BIO, its read buffer) and signals every few KiB, which made the download cost more CPU than
// curl's for the same file.
//
// Qt still resolves the host and connects (with its errors and proxy rules); the connected socket
// is then taken over. The certificate is verified for the host against the configuration's
// certificate authorities and the system's. A later connection to the same host and port resumes
// a session the server gave, when it still takes it.
//
// The handshake's steps run on the engine's pool of handshake threads (WorkPool::handshakes()):
// the event loop only waits for the socket between them. The trust's certificates load on a thread
// of their own (TrustContexts), once per trust.
class QUARLO_CORE_EXPORT OpenSslTransport final : public StorageTransport
{
    Q_OBJECT

public:
    explicit OpenSslTransport(const QSslConfiguration &tls, QObject *parent = nullptr);
    ~OpenSslTransport() override;

    void open(const QString &host, quint16 port) override;
    void send(const QByteArray &bytes) override;
    qint64 read(char *data, qint64 size) override;
    bool atEnd() const override { return m_atEnd; }
    void abort() override;
    std::shared_ptr<DetachedStream> detach() override;

    // Called on the thread that loads a trust's certificates before it loads them. Tests hold the
    // loading here.
    static inline std::function<void()> beforeTrustLoad;
    // Called on a handshake thread before each step of a handshake. Tests hold the steps here.
    static inline std::function<void()> beforeHandshakeStep;

private:
    enum class Stage { idle, connecting, awaitingTrust, awaitingTurn, handshaking, open, detached, ended };

    void onConnected();
    // Goes on to the handshake once the context of the connection's trust is built.
    void onTrustBuilt();
    void onSocketError();
    void onReadable();
    void onWritable();
    // Goes on with what waited for the socket: the handshake, or the request still to send. True
    // when the stream is open afterwards.
    bool resume();
    struct Link;
    struct Step;
    // Sets the session up and begins its handshake, once its turn has come.
    void beginHandshake();
    // Leaves the handshake (done, failed or given up), and lets the next connection that waits
    // for its turn begin.
    void endHandshake();
    // Hands the handshake's next step to the pool; onHandshakeStep() takes its outcome.
    void handshake();
    void onHandshakeStep(const Step &step);
    // Lets go of the session and the socket (see Link).
    void releaseLink();
    // Lets the other connections read before this one goes on, then signals readyRead.
    void wakeNextTurn();
    void flush();
    // Waits for the socket as OpenSSL asks; false when the error is not a wait.
    bool awaitSocket(int error);
    // Ends the transport and reports the failure from the event loop.
    void failLater(NetworkFailure::Kind kind, const QString &message);
    // The text of a failed call: the certificate's fault, the system's error or OpenSSL's.
    QString sslFailure(const QString &what, int error, int errorNumber) const;
    void close();

    std::shared_ptr<const TrustContext> m_trust;
    QString m_host;
    quint16 m_port = 0;
    std::unique_ptr<QTcpSocket> m_tcp;
    std::shared_ptr<Link> m_link; // owns these two until the stream opens
    int m_fd = -1;
    SSL *m_ssl = nullptr;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::shared_ptr<DetachedStream> m_detached;
    QByteArray m_outgoing;
    qint64 m_turnBytes = 0; // read since this turn of the event loop began
    bool m_wakePosted = false;
    bool m_readWantsWrite = false;
    bool m_atEnd = false;
    bool m_failed = false;
    bool m_stepPending = false; // a step of the handshake is on the pool
    Stage m_stage = Stage::idle;
};

} // namespace quarlo
