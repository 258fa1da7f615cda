/*
 * Serves files over HTTPS on the loopback interface and breaks chosen connections in chosen ways,
 * so that a client's recovery can be tested. `listen()` prepares TLS and the sockets, then starts
 * a thread running `serve()`, which gives each accepted connection a fault and a thread of its own
 * in `handle()`. A connection answers one request at most. Script, random generator, connection
 * list and most counters are shared under `m_mutex`. Two eventfds wake the threads: `m_stop` is
 * written once and not read here, so it stays readable for every waiter, while `m_ended` reports
 * finished connections for joining.
 */
#include "faultyserver.h"

#include "download/wire/transports/openssltransport.h"
#include "testsettings.h"

#include <QRegularExpression>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarlo::test {

namespace {

// Ends the connection with a TCP reset: no FIN, no close_notify.
void reset(int fd)
{
    // Lingering switched on with a time of zero makes `close()` drop unsent data and send RST.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// Waits until `fd` can be read or the server stops; false when it stops.
bool waitReadable(int fd, int stop)
{
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    // The stop wins when both are ready. A hangup or error on `fd` also gives true, so the
    // caller's next read is what discovers it.
    return (waits[1].revents & POLLIN) == 0;
}

// Waits `time`; false when the server stops meanwhile.
bool pause(std::chrono::milliseconds time, int stop)
{
    pollfd wait{stop, POLLIN, 0};
    // Only a full timeout makes `poll` return 0; an interrupted or failed wait therefore counts as
    // a stop too.
    return ::poll(&wait, 1, int(time.count())) == 0;
}

bool writeAll(SSL *ssl, const char *data, qint64 size)
{
    // In slices, so that a large body is never copied and a reset meets a write in flight.
    constexpr qint64 slice = 64 * 1024;
    for (qint64 at = 0; at < size; at += slice) {
        // The last slice takes what is left: 150 KiB go out as 64, 64 and 22 KiB. A size of 0
        // writes nothing and succeeds.
        const size_t length = size_t(std::min(slice, size - at));
        size_t written = 0;
        if (SSL_write_ex(ssl, data + at, length, &written) != 1 || written != length)
            return false;
    }
    return true;
}

bool writeAll(SSL *ssl, const QByteArray &bytes)
{
    return writeAll(ssl, bytes.constData(), bytes.size());
}

} // namespace

const char *FaultyServer::faultName(Fault fault)
{
    switch (fault) {
    case Fault::none:
        return "none";
    case Fault::closeInHandshake:
        return "close in handshake";
    case Fault::resetAfterHandshake:
        return "reset after handshake";
    case Fault::resetAfterRequest:
        return "reset after request";
    case Fault::resetMidBody:
        return "reset mid body";
    case Fault::shortCleanBody:
        return "short body, clean close";
    case Fault::stallMidBody:
        return "stall mid body";
    case Fault::keyUpdateThenReset:
        return "KeyUpdate, then reset";
    case Fault::slowMiddle:
        return "slow middle";
    }
    // Reached only by a value outside the cases above; with no `default`, the compiler can warn
    // about an enumerator left out.
    return "?";
}

FaultyServer::FaultyServer(QByteArray content)
    : FaultyServer(QHash<QString, QByteArray>{{QStringLiteral("/file"), std::move(content)}})
{
}

FaultyServer::FaultyServer(QHash<QString, QByteArray> files) : m_files(std::move(files)) {}

// The order matters: the accept thread is joined first so that `m_open` can't grow, and the
// descriptors and the TLS context go last because connection threads use them until they are
// joined.
FaultyServer::~FaultyServer()
{
    if (m_thread) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread->join();
    }
    // No more connections come. Those still open are cut, which ends any read or write of theirs.
    std::list<Connection> open;
    {
        QMutexLocker lock(&m_mutex);
        for (const Connection &connection : m_open) {
            if (connection.fd >= 0)
                ::shutdown(connection.fd, SHUT_RDWR);
        }
        // Swapping moves the list nodes without relocating them, so the references held by running
        // threads stay valid. The joins happen after the lock is released, since each thread needs
        // it to close its socket and mark its end.
        open.swap(m_open);
    }
    for (Connection &connection : open)
        connection.thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    if (m_stop >= 0)
        ::close(m_stop);
    if (m_ended >= 0)
        ::close(m_ended);
    SSL_CTX_free(m_context);
}

// `m_tickets` and `m_segmentSize` are read only here, so they must be set before the call. After a
// failure, the destructor releases whatever had been opened.
bool FaultyServer::listen()
{
    const QByteArray directory = certificateDirectory().toLocal8Bit();
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context ||
        SSL_CTX_use_certificate_chain_file(m_context, QByteArray(directory + "/server.pem").constData()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(m_context, QByteArray(directory + "/server.key").constData(),
                                    SSL_FILETYPE_PEM) != 1) {
        qWarning("FaultyServer: no certificate or key in %s", directory.constData());
        return false;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_3_VERSION); // KeyUpdate is TLS 1.3's
    SSL_CTX_set_num_tickets(m_context, size_t(m_tickets));
    // Counts hellos that carry a pre-shared key, which is how TLS 1.3 offers a session, whether or
    // not it is accepted. It runs on the connection threads without the lock.
    SSL_CTX_set_client_hello_cb(
        m_context,
        [](SSL *ssl, int *, void *server) {
            const unsigned char *extension = nullptr;
            size_t length = 0;
            if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &extension, &length) == 1)
                ++static_cast<FaultyServer *>(server)->m_offered;
            return int(SSL_CLIENT_HELLO_SUCCESS);
        },
        this);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_ended = ::eventfd(0, EFD_CLOEXEC);
    // The port stays 0, so the system picks a free one; `getsockname` then writes it into the same
    // structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener >= 0 && m_segmentSize > 0)
        ::setsockopt(m_listener, IPPROTO_TCP, TCP_MAXSEG, &m_segmentSize, sizeof m_segmentSize);
    if (m_listener < 0 || m_stop < 0 || m_ended < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 128) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return false;
    }
    m_port = ntohs(address.sin_port);
    // Started last, because `serve()` reads the descriptors without the lock.
    m_thread = std::make_unique<std::thread>([this] { serve(); });
    return true;
}

// Meaningful only after `listen()` has set the port. `path` needs its leading slash, as it follows
// the port directly.
QUrl FaultyServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://localhost:%1%2").arg(m_port).arg(path));
}

// Entries are matched to connections counted since construction, not since this call: after 3
// connections, the next one takes entry 3 of the new list.
void FaultyServer::script(QList<Fault> faults)
{
    QMutexLocker lock(&m_mutex);
    m_script = std::move(faults);
}

// A script still goes first; chance decides only for connections beyond its end. From here on
// `handle()` records no ranges.
void FaultyServer::randomFaults(double probability, quint64 seed)
{
    QMutexLocker lock(&m_mutex);
    m_random = true;
    m_probability = probability;
    m_generator.seed(seed);
    m_ranges.clear();
}

// Applies to connections accepted later; each thread gets its value when it is created.
void FaultyServer::setConnectionNice(int nice)
{
    QMutexLocker lock(&m_mutex);
    m_nice = nice;
}

int FaultyServer::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

// Ended connections can remain in the list until they are joined, so they are left out of the
// count.
int FaultyServer::openConnections() const
{
    QMutexLocker lock(&m_mutex);
    return int(
        std::count_if(m_open.cbegin(), m_open.cend(), [](const Connection &open) { return !open.ended; }));
}

// One entry per request read in full, empty where no range was recognized, in the order the
// threads got there, which may differ from the order of accepting.
QList<QByteArray> FaultyServer::ranges() const
{
    QMutexLocker lock(&m_mutex);
    return m_ranges;
}

std::array<int, FaultyServer::faultKinds> FaultyServer::faultCounts() const
{
    QMutexLocker lock(&m_mutex);
    return m_faultCounts;
}

// Counts requests whose range starts above 0, that is, downloads continued part-way; TLS
// resumption is counted separately.
int FaultyServer::resumedRequests() const
{
    QMutexLocker lock(&m_mutex);
    return m_resumed;
}

int FaultyServer::offeredSessions() const
{
    return m_offered.load();
}

int FaultyServer::resumedHandshakes() const
{
    return m_resumedHandshakes.load();
}

// Under the lock.
FaultyServer::Fault FaultyServer::nextFault()
{
    const int index = m_connections++;
    if (index < m_script.size())
        return m_script[index];
    // The draw lies in [0, 1), so a probability of 0 gives no fault and 1 always gives one.
    if (!m_random || std::uniform_real_distribution<double>()(m_generator) >= m_probability)
        return Fault::none;
    // Starting at 1 leaves out the value 0; the others are equally likely.
    return Fault(std::uniform_int_distribution<int>(1, faultKinds - 1)(m_generator));
}

void FaultyServer::reapEnded()
{
    std::list<Connection> ended;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_open.begin(); it != m_open.end();) {
            // Taken before the splice, after which `it` belongs to the other list and would step
            // through that one.
            const auto next = std::next(it);
            if (it->ended)
                ended.splice(ended.end(), m_open, it);
            it = next;
        }
    }
    for (Connection &connection : ended)
        connection.thread.join();
}

void FaultyServer::serve()
{
    // The listener, the stop, and the end of a connection, whose thread is then joined, so that
    // ended threads never pile up.
    pollfd waits[3] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}, {m_ended, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents & POLLIN)
            return;
        if (waits[2].revents & POLLIN) {
            // Reading resets the eventfd to zero; otherwise `poll` would return at once forever.
            // Several ends may merge into one wake-up, so the whole list is swept.
            quint64 count = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_ended, &count, sizeof count);
            reapEnded();
        }
        if ((waits[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held until the thread object is stored: the new thread needs this lock to mark its end,
        // so no one can see an ended connection whose `thread` is not yet set.
        QMutexLocker lock(&m_mutex);
        const Fault fault = nextFault();
        ++m_faultCounts[int(fault)];
        // A list keeps its elements in place, so the thread can hold this reference while others
        // are added or removed.
        Connection &connection = m_open.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection, fault, nice = m_nice] {
            if (nice != 0)
                ::setpriority(PRIO_PROCESS, 0, nice); // 0: this thread, on Linux
            handle(connection, fault);
            QMutexLocker ending(&m_mutex);
            connection.ended = true;
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_ended, &one, sizeof one);
        });
    }
}

// Closes the connection's socket, with a TCP reset when `resetIt`; under the lock, so that the
// destructor never cuts a descriptor number that has been reused.
void FaultyServer::closeConnection(Connection &connection, bool resetIt)
{
    QMutexLocker lock(&m_mutex);
    if (resetIt)
        reset(connection.fd);
    else
        ::close(connection.fd);
    // Tells the destructor that there is no socket left to cut.
    connection.fd = -1;
}

void FaultyServer::handle(Connection &connection, Fault fault)
{
    const int fd = connection.fd;
    if (fault == Fault::closeInHandshake) {
        char hello[4096];
        // The hello is read before closing, because on Linux closing with unread bytes sends a
        // reset instead of an orderly end.
        if (waitReadable(fd, m_stop)) [[maybe_unused]]
            const ssize_t read = ::recv(fd, hello, sizeof hello, 0);
        closeConnection(connection, false);
        return;
    }
    SSL *ssl = SSL_new(m_context);
    BIO *bio = newSocketBioWithoutSigpipe(fd); // a client's reset must not end the test either
    SSL_set_bio(ssl, bio, bio);
    // Every exit from here on must pass through this once. `SSL_free` sends no close_notify, so
    // the client sees a clean TLS end only where `SSL_shutdown` ran before.
    const auto end = [&](bool resetIt) {
        SSL_free(ssl);
        ERR_clear_error();
        closeConnection(connection, resetIt);
    };
    if (SSL_accept(ssl) != 1) {
        end(false);
        return;
    }
    if (SSL_session_reused(ssl) == 1)
        ++m_resumedHandshakes;
    if (fault == Fault::resetAfterHandshake) {
        end(true);
        return;
    }
    QByteArray request;
    char buffer[4096];
    // The whole text is searched each time, so a blank line split across two reads is still found.
    while (!request.contains("\r\n\r\n")) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1 || request.size() > 64 * 1024) {
            end(false);
            return;
        }
        request.append(buffer, qsizetype(got));
    }
    // "bytes=100-199" captures 100 and 199, "bytes=100-" leaves the second empty. A suffix such as
    // "bytes=-500" or a list of ranges doesn't match, and the whole file is served.
    static const QRegularExpression rangePattern(QStringLiteral("\r\nrange: *bytes=(\\d+)-(\\d*)\r\n"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch range = rangePattern.match(QString::fromLatin1(request));
    const qint64 from = range.hasMatch() ? range.captured(1).toLongLong() : 0;
    const bool closed = range.hasMatch() && !range.captured(2).isEmpty();
    {
        // Recorded before the next fault is applied, so a request answered with a reset is counted
        // too.
        QMutexLocker lock(&m_mutex);
        if (!m_random)
            m_ranges << (range.hasMatch()
                             ? ("bytes=" + range.captured(1).toLatin1() + '-' + range.captured(2).toLatin1())
                             : QByteArray());
        if (from > 0)
            ++m_resumed;
    }
    if (fault == Fault::resetAfterRequest) {
        end(true);
        return;
    }
    // "GET /path?query HTTP/1.1": the path names the file.
    const QByteArray target = request.left(request.indexOf("\r\n")).split(' ').value(1);
    // The query is cut off before the lookup. An unknown path gets the 404 whatever fault is still
    // pending.
    const auto file = m_files.constFind(QString::fromLatin1(target.split('?').constFirst()));
    if (file == m_files.cend()) {
        if (writeAll(ssl, QByteArrayLiteral(
                              "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")))
            SSL_shutdown(ssl);
        end(false);
        return;
    }
    const qint64 size = file->size();
    const qint64 first = std::min(from, size);
    // A closed range ends after its last byte, or with the file.
    const qint64 until = closed ? std::clamp(range.captured(2).toLongLong() + 1, first, size) : size;
    QByteArray head = range.hasMatch() ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (range.hasMatch()) {
        head += "content-range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(until - 1) +
                '/' + QByteArray::number(size) + "\r\n";
    }
    head += "content-type: application/octet-stream\r\ncontent-length: " + QByteArray::number(until - first) +
            "\r\nconnection: close\r\n\r\n";
    const char *body = file->constData() + first;
    const qint64 bodySize = until - first;
    if (fault == Fault::none) {
        if (writeAll(ssl, head) && writeAll(ssl, body, bodySize))
            SSL_shutdown(ssl);
        end(false);
        return;
    }
    if (fault == Fault::slowMiddle) {
        // A 64 KiB body sends 32 KiB at once, 16 KiB in pieces over at least 320 ms, then the last
        // 16 KiB at full speed. A stop during a pause ends it early.
        qint64 at = bodySize / 2;
        bool sent = writeAll(ssl, head) && writeAll(ssl, body, at);
        for (int piece = 0; sent && piece < 16 && at < bodySize; ++piece) {
            sent = pause(std::chrono::milliseconds(20), m_stop) &&
                   writeAll(ssl, body + at, std::min<qint64>(1024, bodySize - at));
            at = std::min<qint64>(at + 1024, bodySize);
        }
        if (sent && writeAll(ssl, body + at, bodySize - at))
            SSL_shutdown(ssl);
        end(false);
        return;
    }
    if (fault == Fault::keyUpdateThenReset)
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED); // goes out with the next record
    // The head has promised the full length, but only half follows: 500 of 1000 bytes. A one-byte
    // body is sent whole, an empty one not at all.
    const bool sent = writeAll(ssl, head) &&
                      writeAll(ssl, body, std::min<qint64>(std::max<qint64>(bodySize / 2, 1), bodySize));
    switch (fault) {
    // The close_notify makes the TLS end look proper, so only the content length shows that bytes
    // are lacking.
    case Fault::shortCleanBody:
        if (sent)
            SSL_shutdown(ssl);
        end(false);
        return;
    case Fault::stallMidBody:
        while (sent && waitReadable(fd, m_stop)) { // until the client gives up and leaves
            // Raw bytes are drained and dropped, or the wait would return at once each time; 0 or
            // an error means the client has gone.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        end(false);
        return;
    // `resetMidBody` and `keyUpdateThenReset` end here, with a reset even if the write had already
    // failed.
    default:
        end(true);
        return;
    }
}

} // namespace quarlo::test
