#pragma once

// A download queue whose resolver points at the scripted HTTPS server, with files in a temporary
// folder and shortened timings.
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "testserver.h"
#include "testsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <memory>

namespace quarlo::test {

using namespace std::chrono_literals;

// Plain coroutine: its frame must not refer to a closure that the queue owns.
inline QCoro::Task<DirectLink> linkTo(QUrl url, QString userAgent)
{
    co_return DirectLink{std::move(url), std::move(userAgent)};
}

// Deterministic bytes that differ at every offset of interest.
inline QByteArray content(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state & 0xFF);
    }
    return bytes;
}

inline QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The response's body sent in `pieces` chunks, each after `interval`.
inline Response chunked(Response response, int pieces, std::chrono::milliseconds interval)
{
    const qsizetype piece = (response.body.size() + pieces - 1) / std::max(pieces, 1);
    for (qsizetype at = 0; at < response.body.size(); at += piece)
        response.chunks << response.body.mid(at, piece);
    response.chunkInterval = interval;
    return response;
}

// Whether this run reads the bodies on the event loop (see the test list).
inline bool bodiesOnLoop()
{
    return qEnvironmentVariableIsSet("QUARLO_TEST_BODIES_ON_LOOP");
}

// Every body on the loop, or every body on a reader thread, whatever its size.
inline qint64 loopBodyLimit()
{
    return bodiesOnLoop() ? std::numeric_limits<qint64>::max() : 0;
}

inline DownloadTimings fastTimings()
{
    DownloadTimings timings;
    timings.openTimeout = 5s;
    timings.headTimeout = 5s;
    timings.chunkTimeout = 5s;
    timings.retryDelayUnit = 10ms;
    timings.samplePeriod = 1h;
    return timings;
}

class DownloadHarness
{
public:
    // trustTestCa false: the queue trusts only the system's roots, so the server's certificate fails.
    // storagePort: where the storage links lead when not to `server` (another test server's port).
    explicit DownloadHarness(DownloadTimings timings = fastTimings(), bool trustTestCa = true,
                             int storagePort = 0)
    {
        QVERIFY(server.listen());
        NetworkSettings settings = localSettings(QUrl(QStringLiteral("https://localhost:1/")),
                                                 storagePort ? storagePort : server.port());
        if (!trustTestCa)
            settings.extraCaCertificates.clear();
        link = server.url(QStringLiteral("/file"));
        queue = std::make_unique<DownloadQueue>(
            [this](const QString &, const QString &, StopSignal *) {
                ++resolves;
                return linkTo(link, userAgent);
            },
            [this] {
                ++changes;
                if (onChange)
                    onChange();
            },
            [this](const QJsonObject &record) { reports << record; }, settings, timings);
        queue->setLoopBodyLimit(loopBodyLimit());
    }

    ~DownloadHarness()
    {
        if (queue)
            run(queue->close());
        queue.reset();
        // The attempts' clients are deleted later; let that happen before the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString target(const QString &fid = QStringLiteral("1")) const
    {
        return dir.filePath(QStringLiteral("1-%1/file.bin").arg(fid));
    }
    QString part(const QString &fid = QStringLiteral("1")) const
    {
        return target(fid) + QStringLiteral(".part");
    }

    void writePart(const QByteArray &bytes, const QString &fid = QStringLiteral("1")) const
    {
        QDir().mkpath(QFileInfo(part(fid)).absolutePath());
        QFile file(part(fid));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    DownloadJob *add(qint64 size, const QString &fid = QStringLiteral("1"))
    {
        return queue->add(std::make_unique<DownloadJob>(QStringLiteral("1"), fid, QStringLiteral("file.bin"),
                                                        size, part(fid), target(fid)));
    }

    // Adds a job and waits until its run has ended.
    DownloadJob *download(qint64 size, const QString &fid = QStringLiteral("1"))
    {
        DownloadJob *job = add(size, fid);
        run(queue->idle());
        return job;
    }

    QList<QJsonObject> reportsOf(const DownloadJob &job) const
    {
        QList<QJsonObject> records;
        for (const QJsonObject &record : reports) {
            if (record.value(QStringLiteral("run_id")).toString() == job.runId)
                records << record;
        }
        return records;
    }

    TestServer server;
    QTemporaryDir dir;
    QUrl link;
    QString userAgent = QStringLiteral("netdisk;P2SP;3.0.0.8");
    int resolves = 0;
    int changes = 0;
    std::function<void()> onChange;
    QList<QJsonObject> reports;
    std::unique_ptr<DownloadQueue> queue;
};

} // namespace quarlo::test
