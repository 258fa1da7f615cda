// Storage servers that misbehave at exact points of a connection: each ends with the file whole
// after the queue's retries, or with the failure its retry rules give, and never with the end of
// the process. SIGPIPE keeps its default here, as in the programs: a write that raised it would
// end this test.
#include "download/wire/transports/openssltransport.h"
#include "download/wire/transports/sslsockettransport.h"
#include "downloadharness.h"
#include "faultyserver.h"
#include "network.h"
#include "testsettings.h"

#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarlo;
using namespace quarlo::test;
using namespace std::chrono_literals;
using Fault = FaultyServer::Fault;

Q_DECLARE_METATYPE(Fault)

namespace {

const qint64 fileSize = 1024 * 1024 + 7;
const QByteArray file = content(fileSize);

DownloadTimings faultTimings()
{
    DownloadTimings timings = fastTimings();
    timings.chunkTimeout = 300ms; // the stalled server is given up on after this
    return timings;
}

qint64 rangeStart(const QByteArray &range)
{
    return range.isEmpty() ? 0 : range.mid(6, range.size() - 7).toLongLong();
}

} // namespace

class TestStorageFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { m_transport.reset(); }
    void initTestCase() { QVERIFY(std::signal(SIGPIPE, SIG_DFL) != SIG_ERR); }

    // The peer is gone: every write fails with EPIPE, which the connection reports, and the
    // process lives on. (OpenSSL's own socket BIO raises SIGPIPE on the same write.)
    void aWriteToAGoneConnectionFailsWithoutASignal()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[1]);
        BIO *bio = newSocketBioWithoutSigpipe(pair[0]);
        QVERIFY(bio);
        for (int write = 0; write < 2; ++write) {
            errno = 0;
            QVERIFY(BIO_write(bio, "request", 7) <= 0);
            QCOMPARE(errno, EPIPE);
            QVERIFY(!BIO_should_retry(bio));
        }
        BIO_free(bio);
        ::close(pair[0]);
    }

    void eachFaultEndsWithTheFileWhole_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("resumes"); // the retry asks for the rest of what the fault cut
        QTest::addColumn<int>("rounds");   // enough to hit the writes that race the reset

        QTest::newRow("close during the handshake") << Fault::closeInHandshake << false << 3;
        QTest::newRow("reset after the handshake") << Fault::resetAfterHandshake << false << 12;
        QTest::newRow("reset after the request") << Fault::resetAfterRequest << false << 12;
        QTest::newRow("reset in the body") << Fault::resetMidBody << true << 6;
        QTest::newRow("short body, clean close") << Fault::shortCleanBody << true << 3;
        QTest::newRow("stall in the body") << Fault::stallMidBody << true << 2;
        QTest::newRow("KeyUpdate, then reset") << Fault::keyUpdateThenReset << true << 12;
    }

    void eachFaultEndsWithTheFileWhole()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, resumes);
        QFETCH(int, rounds);
        for (int round = 0; round < rounds; ++round) {
            FaultyServer storage(file);
            QVERIFY(storage.listen());
            storage.script({fault});
            DownloadHarness harness(faultTimings(), true, storage.port());
            harness.link = storage.url();

            DownloadJob *job = harness.download(fileSize);
            QVERIFY2(job->state() == DownloadState::done, qPrintable(job->error().value_or(QString())));
            QCOMPARE(sha256(fileContent(harness.target())), sha256(file));
            QVERIFY(!QFile::exists(harness.part()));
            QCOMPARE(storage.connectionCount(), 2);
            const QList<QByteArray> ranges = storage.ranges();
            QCOMPARE(ranges.constFirst(), QByteArray());
            // A cut body is resumed from what reached the file, never from beyond it.
            const qint64 resumedAt = rangeStart(ranges.constLast());
            if (resumes)
                QVERIFY(resumedAt > 0 && resumedAt <= fileSize / 2);
            else
                QCOMPARE(resumedAt, 0);
        }
    }

    // A later connection to the same storage host resumes a session its server gave, skipping the
    // certificate's verification; a connection that failed leaves nothing to resume, a server that
    // gives no tickets gets full handshakes, and no server is offered another's session (each
    // row's server has a port of its own, and the rows before left sessions for theirs).
    void aLaterConnectionResumesASessionOfTheSameHost_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<QList<Fault>>("script");
        QTest::addColumn<int>("firstConnections");
        QTest::addColumn<int>("offeredAfterFirst");
        QTest::addColumn<int>("resumed");
        QTest::newRow("whole") << 2 << QList<Fault>{} << 1 << 0 << 1;
        QTest::newRow("after a failed connection") << 2 << QList<Fault>{Fault::resetMidBody} << 2 << 0 << 1;
        QTest::newRow("no tickets") << 0 << QList<Fault>{} << 1 << 0 << 0;
    }

    void aLaterConnectionResumesASessionOfTheSameHost()
    {
        QFETCH(int, tickets);
        QFETCH(QList<Fault>, script);
        QFETCH(int, firstConnections);
        QFETCH(int, offeredAfterFirst);
        QFETCH(int, resumed);
        FaultyServer storage(file);
        storage.setTickets(tickets);
        QVERIFY(storage.listen());
        storage.script(script);
        for (int download = 0; download < 2; ++download) {
            DownloadHarness harness(faultTimings(), true, storage.port());
            harness.link = storage.url();
            DownloadJob *job = harness.download(fileSize);
            QVERIFY2(job->state() == DownloadState::done, qPrintable(job->error().value_or(QString())));
            QCOMPARE(fileContent(harness.target()), file);
            if (download == 0) {
                QCOMPARE(storage.connectionCount(), firstConnections);
                QCOMPARE(storage.offeredSessions(), offeredAfterFirst);
            }
        }
        QCOMPARE(storage.connectionCount(), firstConnections + 1);
        QCOMPARE(storage.offeredSessions(), resumed);
        QCOMPARE(storage.resumedHandshakes(), resumed);
    }

    // A fault on every attempt: the job fails after the retries, keeping what arrived.
    void aFaultOnEveryAttemptFailsTheJobAndKeepsWhatArrived()
    {
        FaultyServer storage(file);
        QVERIFY(storage.listen());
        storage.script({Fault::resetMidBody, Fault::keyUpdateThenReset, Fault::resetMidBody});
        DownloadHarness harness(faultTimings(), true, storage.port());
        harness.link = storage.url();

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QVERIFY(job->error() && !job->error()->isEmpty());
        QCOMPARE(storage.connectionCount(), 3);
        const QByteArray kept = fileContent(harness.part());
        QCOMPARE(kept.size(), job->received());
        QVERIFY(kept.size() > 0 && kept.size() < fileSize);
        QCOMPARE(kept, file.left(kept.size()));
    }
    // A read that finds nothing waits out all the time it was given, even when less than a
    // millisecond of it is left after the read itself: a wait cut short has the reader ask again
    // at once, and it spins until its time is up.
    void aReadWithNothingArrivingWaitsItsWholeTime()
    {
        FaultyServer storage(file);
        const std::shared_ptr<DetachedStream> stream = openStream(storage, Fault::stallMidBody);
        QVERIFY(stream);
        std::vector<char> buffer(64 * 1024);
        qint64 arrived = 0;
        while (arrived < fileSize / 2) { // the head and half the body come before the stall
            const qint64 n = stream->read(buffer.data(), qint64(buffer.size()), 3s, 0);
            QVERIFY(n > 0);
            arrived += n;
        }
        int idleReads = 0;
        for (const std::chrono::milliseconds wait : {1ms, 2ms, 3ms}) {
            for (int read = 0; read < 20; ++read) {
                const auto before = std::chrono::steady_clock::now();
                const qint64 n = stream->read(buffer.data(), qint64(buffer.size()), wait, 0);
                const auto waited = std::chrono::steady_clock::now() - before;
                QVERIFY(n >= 0); // the server holds the connection open
                if (n > 0)
                    continue; // the last bytes of the head
                ++idleReads;
                QVERIFY2(
                    waited >= wait,
                    qPrintable(
                        QStringLiteral("a read given %1 ms returned after %2 us")
                            .arg(wait.count())
                            .arg(std::chrono::duration_cast<std::chrono::microseconds>(waited).count())));
            }
        }
        QVERIFY(idleReads > 20);
    }

    // A read that may gather the bytes due does not hold back those of a slow server until enough
    // have come: it takes what is there after a short while, so that progress shows as it comes.
    void aSlowServersBytesAreTakenAsTheyCome()
    {
        using std::chrono::steady_clock;
        FaultyServer storage(file);
        storage.setSegmentSize(1400); // else loopback wakes the reader for every segment anyway
        const std::shared_ptr<DetachedStream> stream = openStream(storage, Fault::slowMiddle);
        QVERIFY(stream);
        std::vector<char> buffer(256 * 1024);
        qint64 arrived = 0;
        QList<steady_clock::time_point> pieces; // when each record of 1 KiB was read
        for (;;) {
            const qint64 n = stream->read(buffer.data(), qint64(buffer.size()), 3s, fileSize - arrived);
            QVERIFY2(n != 0, "no read waits out its time while the bytes come");
            if (n == DetachedStream::end)
                break;
            if (n == 1024)
                pieces << steady_clock::now();
            arrived += n;
        }
        QVERIFY(arrived > fileSize);
        // Sixteen pieces sent 20 ms apart: read as they came, not all at once at the end.
        QCOMPARE(pieces.size(), 16);
        QVERIFY2(pieces.constLast() - pieces.constFirst() >= 80ms,
                 qPrintable(QStringLiteral("the pieces were read within %1 us")
                                .arg(std::chrono::duration_cast<std::chrono::microseconds>(
                                         pieces.constLast() - pieces.constFirst())
                                         .count())));
    }

    // The certificates of a trust not seen before are loaded off the event loop: connections that
    // need them meanwhile wait, each goes on once they are there, and one deleted meanwhile is
    // left alone.
    void connectionsWaitForTheirTrustWithoutHoldingTheLoop()
    {
        FaultyServer storage(file);
        QVERIFY(storage.listen());
        NetworkSettings settings =
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), storage.port());
        QFile leaf(certificateDirectory() + QStringLiteral("/server.pem"));
        QVERIFY(leaf.open(QIODevice::ReadOnly));
        settings.extraCaCertificates += QSslCertificate::fromData(leaf.readAll(), QSsl::Pem); // a new trust

        QSemaphore loading, release;
        OpenSslTransport::beforeTrustLoad = [&] {
            loading.release();
            release.acquire();
        };
        const auto resetHook = qScopeGuard([&] {
            release.release(); // a failed check must not leave the loading held
            OpenSslTransport::beforeTrustLoad = {};
        });
        std::vector<std::unique_ptr<OpenSslTransport>> transports;
        QList<std::shared_ptr<QSignalSpy>> encrypted, failed;
        for (int i = 0; i < 3; ++i) {
            transports.push_back(std::make_unique<OpenSslTransport>(tlsConfiguration(settings)));
            encrypted << std::make_shared<QSignalSpy>(transports.back().get(), &StorageTransport::encrypted);
            failed << std::make_shared<QSignalSpy>(transports.back().get(), &StorageTransport::failed);
            transports.back()->open(QStringLiteral("localhost"), storage.port());
        }
        QVERIFY(loading.tryAcquire(1, 5000));
        QTRY_COMPARE_WITH_TIMEOUT(storage.connectionCount(), 3, 5000); // connected, waiting
        QTest::qWait(50);
        QCOMPARE(encrypted[0]->size() + encrypted[1]->size() + encrypted[2]->size(), 0);
        transports.back().reset();

        release.release();
        QTRY_COMPARE_WITH_TIMEOUT(encrypted[0]->size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(encrypted[1]->size(), 1, 5000);
        QCOMPARE(failed[0]->size() + failed[1]->size(), 0);
    }

    // The handshake's steps run off the event loop: while they are held on their threads the loop
    // keeps turning, a connection deleted meanwhile is let go at once (its step, let go later,
    // finds it gone and leaves its socket to close), and the other goes on once its step may.
    void theHandshakeRunsOffTheLoop()
    {
        FaultyServer storage(file);
        QVERIFY(storage.listen());
        const NetworkSettings settings =
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), storage.port());
        std::atomic<bool> holding = true;
        QSemaphore stepping, release;
        OpenSslTransport::beforeHandshakeStep = [&] {
            if (!holding)
                return;
            stepping.release();
            release.acquire();
        };
        const auto resetHook = qScopeGuard([&] {
            holding = false;
            release.release(2); // a failed check must not leave a step held
            OpenSslTransport::beforeHandshakeStep = {};
        });
        auto kept = std::make_unique<OpenSslTransport>(tlsConfiguration(settings));
        auto left = std::make_unique<OpenSslTransport>(tlsConfiguration(settings));
        QSignalSpy encrypted(kept.get(), &StorageTransport::encrypted);
        QSignalSpy failed(kept.get(), &StorageTransport::failed);
        kept->open(QStringLiteral("localhost"), storage.port());
        left->open(QStringLiteral("localhost"), storage.port());
        QTRY_COMPARE_WITH_TIMEOUT(stepping.available(), 2, 5000); // both first steps held

        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 10, 5000);
        QCOMPARE(encrypted.size(), 0);
        left.reset();

        holding = false;
        release.release(2);
        QTRY_COMPARE_WITH_TIMEOUT(encrypted.size(), 1, 5000);
        QCOMPARE(failed.size(), 0);
        kept->send("GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buffer[16384];
                for (qint64 n; (n = kept->read(buffer, sizeof buffer)) > 0;)
                    answer.append(buffer, n);
                return answer.endsWith(file);
            }(),
            5000);
        // The connection left behind is closed too, not kept open by its step.
        kept.reset();
        QTRY_COMPARE_WITH_TIMEOUT(storage.openConnections(), 0, 5000);
    }

    // More connections than may be in their handshake at once take turns: with the first steps
    // held, the last connections wait for a turn; two deleted meanwhile are passed over, and every
    // other ends encrypted as the turns come round.
    void connectionsTakeTurnsForTheirHandshakes()
    {
        FaultyServer storage(file);
        QVERIFY(storage.listen());
        const NetworkSettings settings =
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), storage.port());
        std::atomic<bool> holding = true;
        std::atomic<int> steps = 0;
        QSemaphore release;
        OpenSslTransport::beforeHandshakeStep = [&] {
            ++steps;
            if (holding)
                release.acquire();
        };
        const auto resetHook = qScopeGuard([&] {
            holding = false;
            release.release(1000);
            OpenSslTransport::beforeHandshakeStep = {};
        });
        constexpr int connections = 40; // more than the 32 turns
        std::vector<std::unique_ptr<OpenSslTransport>> transports;
        QList<std::shared_ptr<QSignalSpy>> encrypted, failed;
        for (int i = 0; i < connections; ++i) {
            transports.push_back(std::make_unique<OpenSslTransport>(tlsConfiguration(settings)));
            encrypted << std::make_shared<QSignalSpy>(transports.back().get(), &StorageTransport::encrypted);
            failed << std::make_shared<QSignalSpy>(transports.back().get(), &StorageTransport::failed);
            transports.back()->open(QStringLiteral("localhost"), storage.port());
        }
        QTRY_COMPARE_WITH_TIMEOUT(storage.connectionCount(), connections, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(steps.load(), 2, 5000); // the pool's two threads, each held
        QTest::qWait(50);
        QCOMPARE(steps.load(), 2);
        // The last to connect wait for a turn; two of them go.
        transports[connections - 1].reset();
        transports[connections - 2].reset();

        holding = false;
        release.release(2);
        for (int i = 0; i < connections - 2; ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(encrypted[i]->size(), 1, 10000);
            QCOMPARE(failed[i]->size(), 0);
        }
        transports.clear();
        QTRY_COMPARE_WITH_TIMEOUT(storage.openConnections(), 0, 5000);
    }

    // The QSslSocket transport (Windows's) connects and does its handshake on the handshake
    // thread, then reads on the loop: the file comes whole through it, a handshake the server
    // cuts fails as a passing trouble of the network, and a transport deleted during its
    // handshake lets its socket go there.
    void theSocketTransportHandshakesOffTheLoop()
    {
        FaultyServer storage(file);
        QVERIFY(storage.listen());
        storage.script({Fault::none, Fault::closeInHandshake});
        const NetworkSettings settings =
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), storage.port());

        SslSocketTransport whole(tlsConfiguration(settings));
        QSignalSpy encrypted(&whole, &StorageTransport::encrypted);
        QSignalSpy sent(&whole, &StorageTransport::sent);
        whole.open(QStringLiteral("localhost"), storage.port());
        QTRY_COMPARE_WITH_TIMEOUT(encrypted.size(), 1, 5000);
        whole.send("GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 5000);
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buffer[16384];
                for (qint64 n; (n = whole.read(buffer, sizeof buffer)) > 0;)
                    answer.append(buffer, n);
                return answer.endsWith(file);
            }(),
            5000);
        QCOMPARE(QThread::currentThread(), QCoreApplication::instance()->thread());

        SslSocketTransport cut(tlsConfiguration(settings));
        QSignalSpy failed(&cut, &StorageTransport::failed);
        cut.open(QStringLiteral("localhost"), storage.port());
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
        QCOMPARE(failed.first().first().value<NetworkFailure::Kind>(), NetworkFailure::Kind::socket);

        auto left = std::make_unique<SslSocketTransport>(tlsConfiguration(settings));
        left->open(QStringLiteral("localhost"), storage.port());
        QTRY_COMPARE_WITH_TIMEOUT(storage.connectionCount(), 3, 5000);
        left.reset();
        QTRY_COMPARE_WITH_TIMEOUT(storage.openConnections(), 0, 5000);
    }

private:
    // A request for the file over the OpenSSL transport, its stream detached after the request.
    // The transport stays until the test ends: closing it interrupts the stream.
    std::shared_ptr<DetachedStream> openStream(FaultyServer &storage, Fault fault)
    {
        if (!storage.listen())
            return nullptr;
        storage.script({fault});
        const NetworkSettings settings =
            localSettings(QUrl(QStringLiteral("https://localhost:1/")), storage.port());
        m_transport = std::make_unique<OpenSslTransport>(tlsConfiguration(settings));
        OpenSslTransport *transport = m_transport.get();
        QSignalSpy encrypted(transport, &StorageTransport::encrypted);
        QSignalSpy sent(transport, &StorageTransport::sent);
        transport->open(QStringLiteral("localhost"), storage.port());
        if (!QTest::qWaitFor([&] { return encrypted.size() == 1; }, 5000))
            return nullptr;
        transport->send("GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (!QTest::qWaitFor([&] { return sent.size() == 1; }, 5000))
            return nullptr;
        return transport->detach();
    }

    std::unique_ptr<OpenSslTransport> m_transport;
};

QTEST_GUILESS_MAIN(TestStorageFaults)
#include "test_storage_faults.moc"
