// The engine in a separate process, killed with SIGKILL again and again in the middle of a
// download and started anew each time: the temporary file alone carries the download across the
// crashes, and the finished file is the source, byte for byte.
#include "downloadharness.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <signal.h>

using namespace quarlo;
using namespace quarlo::test;

namespace {

constexpr qint64 fileSize = 24 * 1024 * 1024;
constexpr int kills = 4;

qint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

} // namespace

class TestCrashSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void survivesKillsAtRandomMoments()
    {
        const QByteArray source = content(fileSize);
        TestServer server;
        QVERIFY(server.listen());
        // Slow enough that a kill lands in the middle of the body: about 128 KiB every 4 ms.
        server.setHandler([&](const Request &request) {
            const Response whole = Response::bytes(source, request);
            return chunked(whole, int(whole.body.size() / (128 * 1024)) + 1, 4ms);
        });

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("file.bin"));
        const QString part = target + QStringLiteral(".part");
        const QStringList arguments = {server.url(QStringLiteral("/file.bin")).toString(),
                                       QString::number(fileSize), target};

        // Each run is killed once its temporary file has passed a random point of its own stretch
        // of the file, so every run makes progress and none gets to the end.
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        qInfo("seed %u", seed);
        for (int run = 0; run < kills; ++run) {
            const qint64 stretch = fileSize / (kills + 1);
            const qint64 killAt = stretch * run + stretch / 5 + random.bounded(stretch * 3 / 5);
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments);
            QVERIFY(child.waitForStarted());
            QVERIFY2(QTest::qWaitFor(
                         [&] { return sizeOf(part) >= killAt || child.state() != QProcess::Running; }, 60000),
                     "the download made no progress");
            QCOMPARE(child.state(), QProcess::Running);
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished());
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            QVERIFY2(!QFileInfo::exists(target), "a final file exists before the last run");
            const QByteArray kept = fileContent(part);
            QVERIFY(kept.size() >= killAt && kept.size() < fileSize);
            QVERIFY2(kept == source.first(kept.size()), "the temporary file is not a prefix of the source");
        }

        QProcess last;
        last.setProcessChannelMode(QProcess::ForwardedChannels);
        last.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments);
        QVERIFY(last.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return last.state() == QProcess::NotRunning; }, 120000));
        QCOMPARE(last.exitStatus(), QProcess::NormalExit);
        QCOMPARE(last.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(part));
        QVERIFY2(fileContent(target) == source, "the finished file differs from the source");

        // Only the very first request starts from the beginning; every later one resumes.
        const QList<Request> requests = server.requests();
        QVERIFY(requests.size() >= kills + 1);
        QVERIFY(requests.first().header("range").isNull());
        for (qsizetype i = 1; i < requests.size(); ++i) {
            const QByteArray range = requests.at(i).header("range");
            QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
            const qint64 from = range.sliced(6, range.size() - 7).toLongLong();
            QVERIFY2(from > 0, range.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "test_crash_safety.moc"
