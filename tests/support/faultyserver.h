#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QUrl>
#include <memory>
#include <thread>

using SSL_CTX = struct ssl_ctx_st;

namespace quarlo::test {

// A storage server that misbehaves on purpose, at exact points of a connection that Qt's own TLS
// server cannot reach: a reset right after the handshake, a KeyUpdate that asks for an answer. It
// speaks TLS through OpenSSL with blocking sockets, one connection at a time, on a thread of its
// own, on 127.0.0.1 with the generated test certificate.
//
// It serves one file, honouring "range: bytes=N-": connection i suffers the i-th scripted fault,
// the ones after the script are served whole and closed.
class FaultyServer
{
public:
    enum class Fault {
        none,
        closeInHandshake,    // reads the client's first flight, then closes (FIN, no alert)
        resetAfterHandshake, // a TCP reset once the handshake is done, before the request is read
        resetAfterRequest,   // a TCP reset once the request is read
        resetMidBody,        // the head and half the body, then a reset
        shortCleanBody,      // the head and half the body, then close_notify and a clean close
        stallMidBody,        // the head and half the body, then nothing until the client leaves
        keyUpdateThenReset,  // a KeyUpdate asking for the client's, the head and half the body, a reset
    };

    explicit FaultyServer(QByteArray content);
    ~FaultyServer();
    FaultyServer(const FaultyServer &) = delete;
    FaultyServer &operator=(const FaultyServer &) = delete;

    bool listen();
    quint16 port() const { return m_port; }
    QUrl url() const; // https://localhost:<port>/file

    void script(QList<Fault> faults);
    int connectionCount() const;
    QList<QByteArray> ranges() const; // the range header of each request read ("" when none)

private:
    void serve();
    void handle(int fd, Fault fault);

    QByteArray m_content;
    SSL_CTX *m_context = nullptr;
    int m_listener = -1;
    int m_stop = -1; // an eventfd that ends every wait of the server's thread
    quint16 m_port = 0;
    std::unique_ptr<std::thread> m_thread;

    mutable QMutex m_mutex;
    QList<Fault> m_script;
    int m_connections = 0;
    QList<QByteArray> m_ranges;
};

} // namespace quarlo::test
