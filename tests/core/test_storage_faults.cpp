// Storage servers that misbehave at exact points of a connection: each ends with the file whole
// after the queue's retries, or with the failure its retry rules give, and never with the end of
// the process. SIGPIPE keeps its default here, as in the programs: a write that raised it would
// end this test.
#include "download/openssltransport.h"
#include "downloadharness.h"
#include "faultyserver.h"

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
};

QTEST_GUILESS_MAIN(TestStorageFaults)
#include "test_storage_faults.moc"
