// The engine in a separate process, killed with SIGKILL in the middle of a download and started
// anew each time: while the body arrives, while the record kept with the temporary file is
// updated, during the final flush, and between the flush and the rename. The temporary file alone
// carries the download across the crashes; every restart asks for exactly the bytes after what
// its record proves (the durable length, then each piece whose bytes match), which is at most a
// piece less than the file holds; and the finished file is the source, byte for byte. A
// temporary file spoilt as a power cut leaves it resumes before the spoilt bytes.
#include "download/disk/partfile.h"
#include "downloadharness.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <optional>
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

std::optional<QByteArray> recordOf(const QString &part)
{
    QByteArray bytes(8192, '\0');
    const ssize_t length = ::getxattr(QFile::encodeName(part).constData(), "user.quarlo.durable",
                                      bytes.data(), size_t(bytes.size()));
    return length < 0 ? std::nullopt : std::optional(bytes.first(length));
}

void setRecordOf(const QString &part, const QByteArray &bytes)
{
    QCOMPARE(::setxattr(QFile::encodeName(part).constData(), "user.quarlo.durable", bytes.constData(),
                        size_t(bytes.size()), 0),
             0);
}

// Where a restart resumes, worked out from the outside: without a record, the file's length;
// with one that cannot be read, nothing; else the durable length, and after it each recorded
// piece whose bytes are in the file.
qint64 resumePoint(const QString &part)
{
    const qint64 size = sizeOf(part);
    const std::optional<QByteArray> bytes = recordOf(part);
    if (!bytes)
        return size;
    const std::optional<PartRecord> record = PartRecord::decode(*bytes);
    if (!record)
        return 0;
    if (record->durable >= size)
        return size;
    const QByteArray content = fileContent(part);
    qint64 at = record->durable;
    for (const PartRecord::Piece &piece : record->pieces) {
        if (piece.length > size - at ||
            PartRecord::checksum(content.constData() + at, piece.length) != piece.checksum)
            break;
        at += piece.length;
    }
    return at;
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

    QStringList arguments(const QStringList &options = {}) const
    {
        return QStringList{m_server->url(QStringLiteral("/file.bin")).toString(),
                           QString::number(m_source.size()), m_target} +
               options;
    }

    // Starts a run and kills it once its temporary file holds `killAt` bytes.
    void runAndKillAt(qint64 killAt, const QStringList &options)
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments(options));
        QVERIFY(child.waitForStarted());
        QVERIFY2(QTest::qWaitFor(
                     [&] { return sizeOf(m_part) >= killAt || child.state() != QProcess::Running; }, 60000),
                 "the download made no progress");
        kill(child);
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
            runAndKillAt(killAt, {});
            const qint64 kept = sizeOf(m_part);
            QVERIFY(kept >= killAt && kept < fileSize);
            checkResumedFrom(index, partSize);
        }
        finishLastRun();
        QVERIFY(m_server->requests().first().header("range").isNull());
    }

    // A download over four connections killed in the middle, once with flushes and once with
    // its pieces' checksums alone: the restart keeps every run its record proves and asks for
    // exactly the rest, and the file ends identical.
    void aKilledSplitResumesEveryRange_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("flushed now and then") << QStringList{QStringLiteral("split")};
        QTest::newRow("by the pieces alone")
            << QStringList{QStringLiteral("split"), QStringLiteral("rare-flush")};
    }

    void aKilledSplitResumesEveryRange()
    {
        QFETCH(QStringList, options);
        constexpr qint64 fileSize = 48 * 1024 * 1024;
        serve(fileSize, true);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments(options));
        QVERIFY(child.waitForStarted());
        // Killed once every range has a piece of 4 MiB and more in it.
        const auto heldBytes = [&] {
            const std::optional<QByteArray> bytes = recordOf(m_part);
            const std::optional<PartRecord> record = bytes ? PartRecord::decode(*bytes) : std::nullopt;
            return record && record->later.size() == 3 ? record->held() : qint64(0);
        };
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return heldBytes() >= 4 * (PartFile::pieceSize + 1) ||
                                child.state() != QProcess::Running;
                     },
                     60000),
                 "the download made no progress");
        QCOMPARE(child.state(), QProcess::Running);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished());
        QVERIFY(!QFileInfo::exists(m_target));
        const PartRecord record = *PartRecord::decode(*recordOf(m_part));
        QCOMPARE(record.later.size(), std::size_t(3));
        QVERIFY(record.held() < fileSize);

        const qsizetype index = m_server->requests().size();
        QProcess last;
        last.setProcessChannelMode(QProcess::ForwardedChannels);
        last.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments({QStringLiteral("split")}));
        QVERIFY(last.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return last.state() == QProcess::NotRunning; }, 120000));
        QCOMPARE(last.exitCode(), 0);
        QVERIFY2(fileContent(m_target) == m_source, "the finished file differs from the source");
        // What the record proved (every run's pieces match the source, as nothing spoilt them) was
        // not asked for again.
        static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
        qint64 asked = 0;
        const QList<Request> requests = m_server->requests();
        for (qsizetype i = index; i < requests.size(); ++i) {
            const QRegularExpressionMatch match =
                pattern.match(QString::fromLatin1(requests[i].header("range")));
            QVERIFY(match.hasMatch());
            const qint64 first = match.captured(1).toLongLong();
            const qint64 end = match.captured(2).isEmpty() ? fileSize : match.captured(2).toLongLong() + 1;
            asked += end - first;
        }
        QCOMPARE(asked, fileSize - record.held());
    }

    // Flushed only every GiB: what a restart keeps comes from the pieces' checksums. Killed at a
    // moment of the table, a restart asks for the bytes after the last whole piece the file holds
    // (after the last byte, when the kill came after the close that recorded the last piece).
    void resumesAtMostOnePieceBack_data()
    {
        QTest::addColumn<qint64>("killAt");
        constexpr qint64 piece = PartFile::pieceSize;
        QTest::newRow("within the first piece") << piece / 2;
        QTest::newRow("just after a piece's end") << piece + 64 * 1024;
        QTest::newRow("in the third piece") << 2 * piece + piece * 3 / 4;
        const qint64 random = QRandomGenerator::global()->bounded(4 * piece);
        qInfo("random moment %lld", random);
        QTest::newRow("at a random moment") << random;
    }
    void resumesAtMostOnePieceBack()
    {
        QFETCH(qint64, killAt);
        constexpr qint64 fileSize = 5 * PartFile::pieceSize + 12345;
        serve(fileSize, true);

        runAndKillAt(killAt, {QStringLiteral("rare-flush")});
        const qint64 kept = sizeOf(m_part);
        const qint64 resumeAt = resumePoint(m_part);
        QVERIFY2(kept >= killAt && kept < fileSize, qPrintable(QString::number(kept)));
        QVERIFY2(resumeAt <= kept && kept - resumeAt <= PartFile::pieceSize,
                 qPrintable(QStringLiteral("%1 of %2").arg(resumeAt).arg(kept)));
        // After its last whole piece; one earlier only when the kill came right at a piece's end,
        // before its record was stored.
        const qint64 lastPieceEnd = kept / PartFile::pieceSize * PartFile::pieceSize;
        QVERIFY2(resumeAt == lastPieceEnd || (kept == lastPieceEnd && resumeAt == kept - PartFile::pieceSize),
                 qPrintable(QStringLiteral("%1 of %2").arg(resumeAt).arg(kept)));
        finishLastRun();
        QCOMPARE(m_server->requests().size(), 2);
    }

    // Killed while the record takes the second piece: the record of one piece stands, and the
    // restart asks for the second again, exactly one piece.
    void aKillDuringTheRecordsUpdateLosesOnePiece()
    {
        constexpr qint64 fileSize = 3 * PartFile::pieceSize + 5;
        serve(fileSize, true);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD),
                    arguments({QStringLiteral("record"), QStringLiteral("rare-flush")}));
        QVERIFY(child.waitForStarted());
        QByteArray output;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         output += child.readAllStandardOutput();
                         return output.contains("held") || child.state() != QProcess::Running;
                     },
                     60000),
                 "the record never took a second piece");
        kill(child);
        // Nothing after the piece's end was written before its record.
        QCOMPARE(sizeOf(m_part), 2 * PartFile::pieceSize);
        QCOMPARE(PartRecord::decode(*recordOf(m_part))->pieces.size(), std::size_t(1));
        QCOMPARE(resumePoint(m_part), PartFile::pieceSize);
        finishLastRun();
    }

    // After a kill, the temporary file is spoilt as a power cut can leave it: its tail after the
    // durable length reads as zeros, its record lost its last entries, or bytes of its tail
    // changed. The restart resumes before what it cannot prove, and the file ends identical.
    void resumesBeforeWhatAPowerCutSpoilt_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<int>("piecesKept"); // of the three whole pieces the file holds
        QTest::newRow("the tail zeroed after the durable length") << QStringLiteral("zeros") << 0;
        QTest::newRow("the record lost its last two entries") << QStringLiteral("entries") << 1;
        QTest::newRow("bytes of the tail changed") << QStringLiteral("bytes") << 2;
    }
    void resumesBeforeWhatAPowerCutSpoilt()
    {
        QFETCH(QString, spoil);
        QFETCH(int, piecesKept);
        constexpr qint64 piece = PartFile::pieceSize;
        constexpr qint64 fileSize = 4 * piece + 77;
        serve(fileSize, true);
        runAndKillAt(3 * piece + piece / 2, {QStringLiteral("rare-flush")});
        const std::optional<PartRecord> record = PartRecord::decode(recordOf(m_part).value_or(QByteArray()));
        QVERIFY(record);
        QCOMPARE(record->durable, qint64(0));
        QCOMPARE(record->pieces.size(), std::size_t(3));

        QByteArray content = fileContent(m_part);
        if (spoil == QLatin1String("zeros")) {
            content.fill('\0');
        } else if (spoil == QLatin1String("bytes")) {
            content[2 * piece + 4096] = char(~content[2 * piece + 4096]);
        } else {
            PartRecord shorter = *record;
            shorter.pieces.resize(1);
            setRecordOf(m_part, shorter.encoded());
        }
        if (content != fileContent(m_part)) {
            QFile file(m_part);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(content), content.size());
        }
        QCOMPARE(resumePoint(m_part), piecesKept * piece);
        finishLastRun();
        QCOMPARE(m_server->requests().size(), 2);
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
        child.start(QStringLiteral(QUARLO_DOWNLOAD_CHILD), arguments({step}));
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
