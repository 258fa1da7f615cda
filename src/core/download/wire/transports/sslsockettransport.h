#pragma once

#include "download/wire/storagetransport.h"

#include <QSslSocket>

namespace quarlo {

// The transport on QSslSocket, with Qt's TLS backend of the platform (Schannel on Windows).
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
    void onBytesWritten();
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);

    QSslSocket m_socket;
    bool m_sending = false;
    bool m_wakePending = false;
    bool m_closed = false;
    bool m_ended = false; // failed or aborted
};

} // namespace quarlo
