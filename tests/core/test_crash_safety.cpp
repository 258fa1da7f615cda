// The engine in a separate process, killed with SIGKILL in the middle of a download and started
// anew each time: while the body arrives, during the final flush, and between the flush and the
// rename. The temporary file alone carries the download across the crashes, every restart asks
// for exactly the bytes after what it holds durably (as recorded with it), and the finished file
// is the source, byte for byte.
#include "downloadharness.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <algorithm>
#include <signal.h>
#include <sys/xattr.h>

using namespace quarlo;
using namespace quarlo::test;

namespace {

qint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// Where a restart resumes: the length last made durable, as recorded with the temporary file, or
// without a record its length.
qint64 resumePoint(const QString &part)
{
    const qint64 size = sizeOf(part);
    char value[24];
    const ssize_t length =
        ::getxattr(QFile::encodeName(part).constData(), "user.quarlo.durable", value, sizeof value);
    return length < 0 ? size : std::min(size, QByteArray(value, length).toLongLong());
}

// The range a restart must ask for: none without a temporary file (or nothing durable in it),
// else from its resume point on.
QByteArray rangeFor(qint64 resumeAt)
{
    return resumeAt > 0 ? "bytes=" + QByteArray::number(resumeAt) + '-' : QByteArray();
}

} // namespace

class TestCrashSafety : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_source;
    QString m_target;
    QString m_part;

    void serve(qint64 size, bool slowly)
    {
        m_source = content(size);
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        m_server->setHandler([this, slowly](const Request &request) {
            const Response whole = Response::bytes(m_source, request);
            // Slow enough that a kill lands in the middle of the body: about 128 KiB every 4 ms.
            return slowly ? chunked(whole, int(whole.body.size() / (128 * 1024)) + 1, 4ms) : whole;
        });
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_target = m_dir->filePath(QStringLiteral("file.bin"));
        m_part = m_target + QStringLiteral(".part");
    }

    QStringList arguments(const QString &hold = QString()) const
    {
        QStringList arguments{m_server->url(QStringLiteral("/file.bin")).toString(),
                              QString::number(m_source.size()), m_target};
        if (!hold.isEmpty())
            arguments.append(hold);
        return arguments;
    }

    void kill(QProcess &child)
    {
        QCOMPARE(child.state(), QProcess::Running);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(!QFileInfo::exists(m_target), "a final file exists before the last run");
        const QByteArray kept = fileContent(m_part);
        QVERIFY2(kept == m_source.first(kept.size()), "the temporary file is not a prefix of the source");
    }

    // The request that a run starting with `partSize` bytes made first: at `index` of the
    // server's requests.
    void checkResumedFrom(qsizetype index, qint64 partSize)
    {
        const QList<Request> requests = m_server->requests();
        QVERIFY(requests.size() > index);
        QCOMPARE(requests.at(index).header("range"), rangeFor(partSize));
    }

    void finishLastRun()
    {
        const qsizetype index = m_server->requests().size();
        const qint64 partSize = resumePoint(m_part);
        QProcess last;
        last.setProcessChannelMode(QProcess::ForwardedChannels);
        last.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments());
        QVERIFY(last.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return last.state() == QProcess::NotRunning; }, 120000));
        QCOMPARE(last.exitStatus(), QProcess::NormalExit);
        QCOMPARE(last.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(m_part));
        QVERIFY2(fileContent(m_target) == m_source, "the finished file differs from the source");
        checkResumedFrom(index, partSize);
    }

private Q_SLOTS:
    void survivesKillsAtRandomMoments()
    {
        constexpr qint64 fileSize = 24 * 1024 * 1024;
        constexpr int kills = 4;
        serve(fileSize, true);

        // Each run is killed once its temporary file has passed a random point of its own stretch
        // of the file, so every run makes progress and none gets to the end.
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        qInfo("seed %u", seed);
        for (int run = 0; run < kills; ++run) {
            const qint64 stretch = fileSize / (kills + 1);
            const qint64 killAt = stretch * run + stretch / 5 + random.bounded(stretch * 3 / 5);
            const qsizetype index = m_server->requests().size();
            const qint64 partSize = resumePoint(m_part);
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments());
            QVERIFY(child.waitForStarted());
            QVERIFY2(
                QTest::qWaitFor(
                    [&] { return sizeOf(m_part) >= killAt || child.state() != QProcess::Running; }, 60000),
                "the download made no progress");
            kill(child);
            const qint64 kept = sizeOf(m_part);
            QVERIFY(kept >= killAt && kept < fileSize);
            checkResumedFrom(index, partSize);
        }
        finishLastRun();
        QVERIFY(m_server->requests().first().header("range").isNull());
    }

    // Killed once every byte is in the temporary file: while it is being flushed, or after the
    // flush and before the rename. The restart asks for the bytes after the whole file, which the
    // server confirms as none, and only then renames.
    void survivesKillsInTheCompletion_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("during the final flush") << QStringLiteral("flush");
        QTest::newRow("between the flush and the rename") << QStringLiteral("rename");
    }
    void survivesKillsInTheCompletion()
    {
        QFETCH(QString, step);
        constexpr qint64 fileSize = 3 * 1024 * 1024 + 5;
        serve(fileSize, false);

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments(step));
        QVERIFY(child.waitForStarted());
        QByteArray output;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         output += child.readAllStandardOutput();
                         return output.contains("held") || child.state() != QProcess::Running;
                     },
                     60000),
                 "the download never reached the step");
        QVERIFY2(output.contains("held"), "the child ended before the step");
        QCOMPARE(sizeOf(m_part), fileSize); // the whole body had arrived
        kill(child);
        QCOMPARE(fileContent(m_part), m_source);

        finishLastRun();
        QCOMPARE(m_server->requests().size(), 2);
        QVERIFY(m_server->requests().first().header("range").isNull());
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "test_crash_safety.moc"
