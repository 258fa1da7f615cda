#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <random>
#include <thread>

using SSL_CTX = struct ssl_ctx_st;

namespace quarlo::test {

// A storage server that misbehaves on purpose, at exact points of a connection that Qt's own TLS
// server cannot reach: a reset right after the handshake, a KeyUpdate that asks for an answer. It
// speaks TLS through OpenSSL with blocking sockets, each connection on a thread of its own, on
// 127.0.0.1 with the generated test certificate.
//
// It serves its files by path, honouring "range: bytes=N-" and "bytes=N-M" (an unknown path is
// answered 404).
// Connection i suffers the i-th scripted fault; the ones after the script are served whole and
// closed, or, with randomFaults(), each suffers a fault drawn at random.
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
        slowMiddle,          // the head, half the body, 16 pieces of 1 KiB 20 ms apart, the rest, a close
    };
    static constexpr int faultKinds = int(Fault::slowMiddle) + 1;
    static const char *faultName(Fault fault);

    explicit FaultyServer(QByteArray content); // served as /file
    explicit FaultyServer(QHash<QString, QByteArray> files);
    ~FaultyServer(); // ends every connection and waits for its thread
    FaultyServer(const FaultyServer &) = delete;
    FaultyServer &operator=(const FaultyServer &) = delete;

    bool listen();
    quint16 port() const { return m_port; }
    QUrl url(const QString &path = QStringLiteral("/file")) const; // https://localhost:<port><path>

    void script(QList<Fault> faults);
    // Every connection after the script suffers a fault with `probability`, its kind drawn evenly
    // from all of them by a generator seeded with `seed`. (Which connection draws which fault
    // depends on the order in which they arrive.)
    void randomFaults(double probability, quint64 seed);

    // The niceness of the connections' threads (Linux: of each thread), so that a server that
    // stands for a remote machine does not take the processor from the client it serves.
    void setConnectionNice(int nice);
    // The largest TCP segment the server sends, before listen(): loopback's are 64 KiB, so that a
    // client sees every segment as "one more segment would fill the window" and wakes for each.
    // A segment of an Ethernet network's size lets it behave as across one.
    void setSegmentSize(int bytes) { m_segmentSize = bytes; }
    // Session tickets the server gives each connection for resuming a later one, before listen()
    // (none by default).
    void setTickets(int count) { m_tickets = count; }

    int connectionCount() const;
    int openConnections() const; // connections whose thread has not ended yet
    // The range header of each request read ("" when none); kept only without randomFaults(),
    // whose runs have no end.
    QList<QByteArray> ranges() const;
    std::array<int, faultKinds> faultCounts() const; // connections by the fault they were given
    int resumedRequests() const;                     // requests that asked for a range from N > 0
    int offeredSessions() const;                     // client hellos that offered a session to resume
    int resumedHandshakes() const;                   // handshakes that resumed one

private:
    struct Connection {
        int fd;
        bool ended = false;
        std::thread thread;
    };

    void serve();
    void handle(Connection &connection, Fault fault);
    void closeConnection(Connection &connection, bool resetIt);
    Fault nextFault();
    void reapEnded();

    const QHash<QString, QByteArray> m_files;
    SSL_CTX *m_context = nullptr;
    int m_listener = -1;
    int m_stop = -1;  // an eventfd that ends every wait of the server's threads
    int m_ended = -1; // an eventfd that a connection's thread signals as it ends
    quint16 m_port = 0;
    std::unique_ptr<std::thread> m_thread;

    mutable QMutex m_mutex;
    std::list<Connection> m_open; // stable addresses: each thread holds its own
    QList<Fault> m_script;
    bool m_random = false;
    double m_probability = 0;
    int m_nice = 0;
    int m_segmentSize = 0;
    int m_tickets = 0;
    std::atomic<int> m_offered = 0;
    std::atomic<int> m_resumedHandshakes = 0;
    std::mt19937_64 m_generator;
    int m_connections = 0;
    std::array<int, faultKinds> m_faultCounts{};
    int m_resumed = 0;
    QList<QByteArray> m_ranges;
};

} // namespace quarlo::test
