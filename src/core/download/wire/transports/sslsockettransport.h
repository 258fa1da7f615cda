#pragma once

#include "download/wire/storagetransport.h"

#include <QSslSocket>
#include <memory>

namespace quarlo {

// The transport on QSslSocket, with Qt's TLS backend of the platform (Schannel on Windows).
//
// The socket connects and does its handshake on the engine's handshake thread (an event loop of
// its own), where the key exchange and the certificate's checks take the processor instead of the
// event loop; once encrypted it moves to the event loop, which sends the request and reads the
// answer. A transport aborted meanwhile lets the socket go on the handshake thread, at once.
class QUARLO_CORE_EXPORT SslSocketTransport final : public StorageTransport
{
    Q_OBJECT

public:
    explicit SslSocketTransport(const QSslConfiguration &tls, QObject *parent = nullptr);
    ~SslSocketTransport() override;

    void open(const QString &host, quint16 port) override;
    void send(const QByteArray &bytes) override;
    qint64 read(char *data, qint64 size) override;
    bool atEnd() const override;
    void abort() override;

private:
    struct Handshake;

    void onEncrypted();
    void onHandshakeFailed(NetworkFailure::Kind kind, const QString &message);
    void onBytesWritten();
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    // Lets the socket go, wherever it is, without waiting for it.
    void release();

    QSslConfiguration m_tls;
    QSslSocket *m_socket = nullptr; // ours; on the handshake thread until m_onLoop
    std::shared_ptr<Handshake> m_handshake;
    bool m_onLoop = false;
    bool m_sending = false;
    bool m_wakePending = false;
    bool m_closed = false;
    bool m_ended = false; // failed or aborted
};

} // namespace quarlo
