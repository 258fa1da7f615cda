// The file layer of the download engine, without a network: the job folder, the temporary file,
// the rename and the writer's thread. Runs on every platform (under wine too); what needs links,
// pipes or hard links is POSIX only.
#include "coro.h"
#include "diskgate.h"
#include "download/disk/bufferpool.h"
#include "download/disk/partwriter.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#endif

using namespace quarlo;
using namespace quarlo::test;

namespace {

const QString folderRefusal = QStringLiteral("任务文件夹是链接或不是普通文件夹，已停止以免写到保存目录之外");
const QString partRefusal = QStringLiteral("临时文件是链接或不是普通文件，已停止以免写到保存目录之外");

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The record kept with a file, as the system keeps it: nothing when there is none.
std::optional<QByteArray> recordOf(const QString &path)
{
#ifdef Q_OS_WIN
    const QString stream = QDir::toNativeSeparators(path) + QStringLiteral(":quarlo.durable");
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(stream.utf16()), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    QByteArray bytes(8192, '\0');
    DWORD read = 0;
    const bool ok = ::ReadFile(handle, bytes.data(), DWORD(bytes.size()), &read, nullptr);
    ::CloseHandle(handle);
    return ok ? std::optional(bytes.first(read)) : std::nullopt;
#else
    QByteArray bytes(8192, '\0');
    const ssize_t length = ::getxattr(QFile::encodeName(path).constData(), "user.quarlo.durable",
                                      bytes.data(), size_t(bytes.size()));
    return length < 0 ? std::nullopt : std::optional(bytes.first(length));
#endif
}

// Replaces the record kept with a file, or removes it.
void setRecordOf(const QString &path, const std::optional<QByteArray> &bytes)
{
#ifdef Q_OS_WIN
    const QString stream = QDir::toNativeSeparators(path) + QStringLiteral(":quarlo.durable");
    const auto name = reinterpret_cast<const wchar_t *>(stream.utf16());
    if (!bytes) {
        QVERIFY(::DeleteFileW(name));
        return;
    }
    const HANDLE handle =
        ::CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, 0, nullptr);
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const bool ok = ::WriteFile(handle, bytes->constData(), DWORD(bytes->size()), &written, nullptr);
    ::CloseHandle(handle);
    QVERIFY(ok);
#else
    const QByteArray local = QFile::encodeName(path);
    if (!bytes)
        QCOMPARE(::removexattr(local.constData(), "user.quarlo.durable"), 0);
    else
        QCOMPARE(::setxattr(local.constData(), "user.quarlo.durable", bytes->constData(),
                            size_t(bytes->size()), 0),
                 0);
#endif
}

// The durable length and what comes after it in the files of the record's tests.
constexpr qint64 durableAt = 100;
constexpr qint64 tailLength = 1000;

// What a folder holds, so that a test can show that nothing was added, removed or changed there.
QStringList listing(const QString &folder)
{
    QStringList entries;
    const QDir dir(folder);
    for (const QFileInfo &entry : dir.entryInfoList(
             QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        entries << entry.fileName() + QLatin1Char(' ') + QString::number(entry.isSymLink()) +
                       QString::number(entry.size());
    }
    return entries;
}

#ifdef Q_OS_WIN
bool windowsLink(const QString &link, const QString &target, bool folder)
{
    const QString from = QDir::toNativeSeparators(link);
    const QString to = QDir::toNativeSeparators(target);
    // Needs developer mode or the right to make links; wine 8 answers TRUE and makes nothing.
    return ::CreateSymbolicLinkW(
               reinterpret_cast<const wchar_t *>(from.utf16()), reinterpret_cast<const wchar_t *>(to.utf16()),
               (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(from.utf16())) != INVALID_FILE_ATTRIBUTES;
}
#endif

} // namespace

// Plants something; false when this system cannot make it (symbolic links on Windows need a right).
using Plant = std::function<bool(const QString &job, const QString &outside)>;
Q_DECLARE_METATYPE(Plant)
Q_DECLARE_METATYPE(std::vector<quarlo::PartFile::Range>)

class TestPartFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Someone with write access to the save folder plants something where the job's folder or its
    // temporary file belong. Nothing is written outside the save folder, nothing blocks, and the
    // planted thing is left as it was.
    void plantedThingsAreRefusedAndLeftAlone_data()
    {
        QTest::addColumn<Plant>("plant");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder as the temporary file") << Plant([](const QString &job, const QString &) {
            return QDir().mkpath(job + QStringLiteral("/file.bin.part"));
        }) << partRefusal;
        QTest::newRow("file as the job folder") << Plant([](const QString &job, const QString &) {
            writeFile(job, "not a folder");
            return true;
        }) << folderRefusal;
#ifdef Q_OS_WIN
        QTest::newRow("symbolic link to a file outside as the temporary file")
            << Plant([](const QString &job, const QString &outside) {
                   return QDir().mkpath(job) && windowsLink(job + QStringLiteral("/file.bin.part"),
                                                            outside + QStringLiteral("/theirs"), false);
               })
            << partRefusal;
        QTest::newRow("symbolic link to a folder outside as the job folder")
            << Plant(
                   [](const QString &job, const QString &outside) { return windowsLink(job, outside, true); })
            << folderRefusal;
#else
        QTest::newRow("link to a file outside as the temporary file")
            << Plant([](const QString &job, const QString &outside) {
                   return QDir().mkpath(job) && QFile::link(outside + QStringLiteral("/theirs"),
                                                            job + QStringLiteral("/file.bin.part"));
               })
            << partRefusal;
        QTest::newRow("dangling link as the temporary file")
            << Plant([](const QString &job, const QString &outside) {
                   return QDir().mkpath(job) && QFile::link(outside + QStringLiteral("/new"),
                                                            job + QStringLiteral("/file.bin.part"));
               })
            << partRefusal;
        QTest::newRow("pipe as the temporary file") << Plant([](const QString &job, const QString &) {
            return QDir().mkpath(job) &&
                   ::mkfifo(QFile::encodeName(job + QStringLiteral("/file.bin.part")).constData(), 0666) == 0;
        }) << partRefusal;
        QTest::newRow("link to a folder outside as the job folder")
            << Plant([](const QString &job, const QString &outside) { return QFile::link(outside, job); })
            << folderRefusal;
        QTest::newRow("pipe as the job folder") << Plant([](const QString &job, const QString &) {
            return ::mkfifo(QFile::encodeName(job).constData(), 0666) == 0;
        }) << folderRefusal;
#endif
    }

    void plantedThingsAreRefusedAndLeftAlone()
    {
        QFETCH(Plant, plant);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString save = dir.filePath(QStringLiteral("save"));
        const QString outside = dir.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(save) && QDir().mkpath(outside));
        writeFile(outside + QStringLiteral("/theirs"), "theirs");
        const QString job = save + QStringLiteral("/1-1");
        if (!plant(job, outside))
            QSKIP("this system cannot make it");
        const QStringList savedBefore = listing(save);
        const QStringList jobBefore = listing(job);
        const QStringList outsideBefore = listing(outside);

        JobFolder folder;
        PartFile part;
        try {
            folder.open(job);
            part.openExisting(folder, QStringLiteral("file.bin.part"));
            QFAIL("accepted");
        } catch (const DownloadFailure &failure) {
            QCOMPARE(failure.message, message);
            QVERIFY(!failure.retryable);
        }
        // Nor does creating a file in a planted folder reach outside.
        if (!folder.isOpen())
            QVERIFY_THROWS_EXCEPTION(DownloadFailure, folder.open(job));
        QCOMPARE(listing(save), savedBefore);
        QCOMPARE(listing(job), jobBefore);
        QCOMPARE(listing(outside), outsideBefore);
        QCOMPARE(contentOf(outside + QStringLiteral("/theirs")), QByteArray("theirs"));
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<bool>("byLinking");
        QTest::newRow("exclusive rename") << false;
#ifndef Q_OS_WIN
        QTest::newRow("link and unlink, where the exclusive rename is refused") << true;
#endif
    }

    void renameNeverReplaces()
    {
        QFETCH(bool, byLinking);
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const auto rename = [&] {
#ifndef Q_OS_WIN
            if (byLinking)
                return folder.renameByLinking(QStringLiteral("f.part"), QStringLiteral("f"));
#else
            Q_UNUSED(byLinking);
#endif
            return folder.renameWithoutReplacing(QStringLiteral("f.part"), QStringLiteral("f"));
        };
        const QString part = dir.filePath(QStringLiteral("1-1/f.part"));
        const QString target = dir.filePath(QStringLiteral("1-1/f"));
        writeFile(part, "complete");
        writeFile(target, "theirs");
        QVERIFY(folder.contains(QStringLiteral("f")));
        QVERIFY(!rename());
        QCOMPARE(contentOf(target), QByteArray("theirs"));
        QCOMPARE(contentOf(part), QByteArray("complete"));

        QVERIFY(QFile::remove(target));
        QVERIFY(!folder.contains(QStringLiteral("f")));
        QVERIFY(rename());
        QCOMPARE(contentOf(target), QByteArray("complete"));
        QVERIFY(!QFile::exists(part));
    }

    // Both programs on this core, and two queues in one, never append to the same file.
    // Someone who can write the save folder renames the job's folder while the job works in it and
    // puts a link to elsewhere in its place. Windows refuses that rename while the folder is open
    // (its handle does not share delete access, and has data access, without which the system
    // enforces no sharing); elsewhere the rename goes through, and the job's files still go into
    // the folder that was opened, never through the link.
    void theOpenJobFolderCannotBeSwapped()
    {
        QTemporaryDir save;
        QTemporaryDir outside;
        const QString job = save.filePath(QStringLiteral("t1-1"));
        const QString moved = save.filePath(QStringLiteral("moved"));
        JobFolder folder;
        folder.open(job);
        const bool renamed = QDir().rename(job, moved);
#ifdef Q_OS_WIN
        QVERIFY2(!renamed, "the open job folder was renamed");
#else
        QVERIFY(renamed);
        QVERIFY(QFile::link(outside.path(), job));
#endif
        PartFile part;
        QCOMPARE(part.createNew(folder, QStringLiteral("file.bin.part")), PartFile::Open::locked);
        part.write("abc", 3);
        part.close();
        QVERIFY(folder.contains(QStringLiteral("file.bin.part")));
        QVERIFY(folder.renameWithoutReplacing(QStringLiteral("file.bin.part"), QStringLiteral("file.bin")));
        QCOMPARE(folder.regularFileSize(QStringLiteral("file.bin")), std::optional<qint64>(3));
        QCOMPARE(listing(outside.path()), QStringList());
        QCOMPARE(contentOf((renamed ? moved : job) + QStringLiteral("/file.bin")), QByteArray("abc"));
        folder.close();
#ifdef Q_OS_WIN
        QVERIFY(QDir().rename(job, moved)); // closed, it is the user's again
#endif
    }

    // Buffers are shared by every writer of the process: one is never handed out twice, whatever
    // the threads that take and give them, and each keeps what was written into it until it is
    // given back.
    void bufferPoolHandsEachBufferToOneHolderAtATime()
    {
        std::atomic<int> faults{0};
        const auto churn = [&faults](char mark) {
            for (int round = 0; round < 2000; ++round) {
                char *held[3];
                for (char *&buffer : held) {
                    buffer = BufferPool::take();
                    buffer[0] = mark;
                    buffer[BufferPool::bufferSize - 1] = mark;
                }
                QThread::yieldCurrentThread();
                for (char *buffer : held) {
                    if (buffer[0] != mark || buffer[BufferPool::bufferSize - 1] != mark)
                        ++faults;
                    BufferPool::give(buffer);
                }
            }
        };
        std::vector<std::unique_ptr<QThread>> threads;
        for (char mark : {'a', 'b', 'c', 'd'}) {
            threads.emplace_back(QThread::create(churn, mark));
            threads.back()->start();
        }
        for (const auto &thread : threads)
            QVERIFY(thread->wait(30000));
        QCOMPARE(faults.load(), 0);
    }

#ifdef Q_OS_LINUX
    // The buffer given back last is the first taken again (its pages are likely in use still);
    // free buffers beyond those kept warm give their memory back and read as zeros when taken.
    void bufferPoolReusesRecentBuffersAndReleasesTheRest()
    {
        char *recent = BufferPool::take();
        BufferPool::give(recent);
        QCOMPARE(BufferPool::take(), recent);

        std::vector<char *> taken{recent};
        for (int i = 0; i < BufferPool::keptWarm; ++i)
            taken.push_back(BufferPool::take());
        for (char *buffer : taken)
            std::memset(buffer, 0x5a, std::size_t(BufferPool::bufferSize));
        for (char *buffer : taken) // the first given back is the one beyond the warm ones
            BufferPool::give(buffer);
        std::vector<char *> again;
        for (int i = 0; i < BufferPool::keptWarm; ++i)
            again.push_back(BufferPool::take());
        QVERIFY(std::find(again.begin(), again.end(), recent) == again.end());
        for (char *buffer : again)
            QCOMPARE(buffer[0], char(0x5a)); // warm: kept as they were
        again.push_back(BufferPool::take());
        QCOMPARE(again.back(), recent);
        QCOMPARE(recent[0], char(0));
        QCOMPARE(recent[BufferPool::bufferSize - 1], char(0));
        for (char *buffer : again)
            BufferPool::give(buffer);
    }
#endif

    void lockExcludesASecondWriterUntilClosed()
    {
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        PartFile first;
        QCOMPARE(first.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        first.write("abc", 3);
        first.flush();
        PartFile second;
        QCOMPARE(second.createNew(folder, QStringLiteral("f.part")), PartFile::Open::exists);
        QCOMPARE(second.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::busy);
        QVERIFY(!second.isOpen());
        first.close();
        QCOMPARE(second.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(second.size(), qint64(3));
        QCOMPARE(PartFile().openExisting(folder, QStringLiteral("gone.part")), PartFile::Open::missing);
    }

    // A resumed file keeps the length last made durable, and after it each piece whose bytes
    // still match the checksum recorded for it: a crash of the process loses nothing that reached
    // the file, a power cut what never reached the disk (zeros, a length without data) or whose
    // record was lost. A file without a record (an older version's) counts whole; a record of the
    // earlier form is the durable length alone; a record longer than the file counts for the file;
    // a record that cannot be read whole trusts nothing.
    void aReopenedFileKeepsWhatItsRecordProves_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<qint64>("resumesAt");
        const qint64 piece = PartFile::pieceSize;
        const qint64 whole = durableAt + 2 * piece + tailLength;
        QTest::newRow("closed after a crash: every piece matches") << QString() << whole;
        QTest::newRow("the tail zeroed after the durable length") << QStringLiteral("zero tail") << durableAt;
        QTest::newRow("the last piece zeroed") << QStringLiteral("zero last") << durableAt + 2 * piece;
        QTest::newRow("a byte of the second piece changed")
            << QStringLiteral("change second") << durableAt + piece;
        QTest::newRow("the last bytes changed") << QStringLiteral("change end") << durableAt + 2 * piece;
        QTest::newRow("a length without its last bytes")
            << QStringLiteral("cut end") << durableAt + 2 * piece;
        QTest::newRow("the record lost its last entry")
            << QStringLiteral("drop last entry") << durableAt + 2 * piece;
        QTest::newRow("the record lost every entry") << QStringLiteral("drop entries") << durableAt;
        QTest::newRow("a torn record") << QStringLiteral("tear record") << qint64(0);
        QTest::newRow("a record with a wrong check") << QStringLiteral("flip record") << qint64(0);
        QTest::newRow("no record") << QStringLiteral("remove record") << whole;
        QTest::newRow("a record of the earlier form") << QStringLiteral("earlier form") << durableAt;
        QTest::newRow("an earlier record beyond the file") << QStringLiteral("earlier beyond") << whole;
        QTest::newRow("an earlier record of nothing") << QStringLiteral("earlier nothing") << qint64(0);
    }

    void aReopenedFileKeepsWhatItsRecordProves()
    {
        QFETCH(QString, spoil);
        QFETCH(qint64, resumesAt);
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const QString path = dir.filePath(QStringLiteral("1-1/f.part"));
        const qint64 piece = PartFile::pieceSize;
        QByteArray bytes(durableAt + 2 * piece + tailLength, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7919) >> 5);
        {
            PartFile part;
            QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
            if (!recordOf(path))
                QSKIP("this file system keeps no record with a file");
            part.write(bytes.constData(), durableAt);
            part.flush();
            // In uneven writes, across the pieces' ends; then closed unflushed, as a crash leaves it.
            for (qint64 at = durableAt; at < bytes.size(); at += 300007)
                part.write(bytes.constData() + at, std::min<qint64>(300007, bytes.size() - at));
            QCOMPARE(part.durableSize(), durableAt);
        }
        const std::optional<PartRecord> record = PartRecord::decode(recordOf(path).value_or(QByteArray()));
        QVERIFY(record);
        QCOMPARE(record->durable, durableAt);
        QCOMPARE(record->pieces.size(), std::size_t(3));
        QCOMPARE(record->end(), bytes.size());

        QByteArray spoilt = bytes;
        PartRecord changed = *record;
        if (spoil == QLatin1String("zero tail")) {
            std::fill(spoilt.begin() + durableAt, spoilt.end(), '\0');
        } else if (spoil == QLatin1String("zero last")) {
            std::fill(spoilt.begin() + durableAt + 2 * piece, spoilt.end(), '\0');
        } else if (spoil == QLatin1String("change second")) {
            spoilt[durableAt + piece + 12345] = char(~spoilt[durableAt + piece + 12345]);
        } else if (spoil == QLatin1String("change end")) {
            spoilt[spoilt.size() - 1] = char(~spoilt[spoilt.size() - 1]);
        } else if (spoil == QLatin1String("cut end")) {
            spoilt.chop(10);
        } else if (spoil == QLatin1String("drop last entry")) {
            changed.pieces.pop_back();
        } else if (spoil == QLatin1String("drop entries")) {
            changed.pieces.clear();
        }
        if (spoilt != bytes)
            writeFile(path, spoilt);
        if (changed != *record)
            setRecordOf(path, changed.encoded());
        else if (spoil == QLatin1String("tear record"))
            setRecordOf(path, record->encoded().chopped(5));
        else if (spoil == QLatin1String("flip record"))
            setRecordOf(path, record->encoded().replace(13, 1, "\x7f"));
        else if (spoil == QLatin1String("remove record"))
            setRecordOf(path, std::nullopt);
        else if (spoil == QLatin1String("earlier form"))
            setRecordOf(path, QByteArray::number(durableAt));
        else if (spoil == QLatin1String("earlier beyond"))
            setRecordOf(path, QByteArray::number(bytes.size() * 2));
        else if (spoil == QLatin1String("earlier nothing"))
            setRecordOf(path, "0");

        PartFile resumed;
        QCOMPARE(resumed.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(resumed.size(), resumesAt);
        QCOMPARE(QFileInfo(path).size(), resumesAt);
        QVERIFY(resumed.durableSize() <= resumesAt);
        // The record says no more than the file holds, and the rest then comes on top of it.
        if (spoil != QLatin1String("remove record")) {
            const std::optional<PartRecord> kept = PartRecord::decode(recordOf(path).value_or(QByteArray()));
            QVERIFY(kept);
            QCOMPARE(kept->end(), resumesAt);
        }
        resumed.write(bytes.constData() + resumesAt, bytes.size() - resumesAt);
        resumed.sync();
        resumed.close();
        QVERIFY(contentOf(path) == bytes);
    }

    // Runs written at their offsets, out of order, a gap left far into the file and filled last:
    // the file reads back whole (where the system keeps no record too: this is how Windows writes
    // at an offset, and makes the gap sparse).
    void writesAtOffsets()
    {
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const QString path = dir.filePath(QStringLiteral("1-1/f.part"));
        QByteArray bytes(3 * PartFile::pieceSize + 777, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) >> 3);
        const qint64 third = bytes.size() / 3;
        PartFile part;
        QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        part.writeAt(2 * third, bytes.constData() + 2 * third, bytes.size() - 2 * third);
        part.writeAt(third, bytes.constData() + third, 1000);
        part.write(bytes.constData(), 500); // the run from the start grows at its end
        QCOMPARE(part.ranges(), (std::vector<PartFile::Range>{
                                    {0, 500}, {third, 1000}, {2 * third, bytes.size() - 2 * third}}));
        part.writeAt(third + 1000, bytes.constData() + third + 1000, third - 1000);
        part.writeAt(500, bytes.constData() + 500, third - 500);
        QCOMPARE(part.size(), bytes.size());
        part.sync();
        QCOMPARE(part.ranges(), (std::vector<PartFile::Range>{{0, bytes.size()}}));
        part.close();
        QVERIFY(contentOf(path) == bytes);
    }

    // A file fetched over several connections holds runs with gaps between them: each run is
    // kept by its own durable length and pieces, and a spoilt piece cuts only its run back.
    void aFileOfRunsKeepsEachRun_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<std::vector<PartFile::Range>>("kept");
        const qint64 piece = PartFile::pieceSize;
        const qint64 later = 3 * piece;
        QTest::newRow("as left") << QString()
                                 << std::vector<PartFile::Range>{{0, 1000}, {later, piece + 500}};
        QTest::newRow("the later run's first piece changed")
            << QStringLiteral("change later") << std::vector<PartFile::Range>{{0, 1000}};
        QTest::newRow("the later run's last piece changed")
            << QStringLiteral("change later end") << std::vector<PartFile::Range>{{0, 1000}, {later, piece}};
        QTest::newRow("flushed, then its tail zeroed")
            << QStringLiteral("flush, zero") << std::vector<PartFile::Range>{{0, 1000}, {later, piece + 500}};
        QTest::newRow("a torn record") << QStringLiteral("tear") << std::vector<PartFile::Range>{};
    }

    void aFileOfRunsKeepsEachRun()
    {
        QFETCH(QString, spoil);
        QFETCH(std::vector<PartFile::Range>, kept);
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const QString path = dir.filePath(QStringLiteral("1-1/f.part"));
        const qint64 piece = PartFile::pieceSize;
        const qint64 later = 3 * piece;
        QByteArray bytes(later + piece + 500, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7919) >> 5);
        {
            PartFile part;
            QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
            if (!part.keepsRecord())
                QSKIP("this file system keeps no record with a file");
            part.writeAt(0, bytes.constData(), 600);
            part.writeAt(later, bytes.constData() + later, piece + 500);
            part.writeAt(600, bytes.constData() + 600, 400);
            // Into held bytes, or across the next run's start: refused, nothing written.
            QVERIFY_THROWS_EXCEPTION(std::logic_error, part.writeAt(999, bytes.constData(), 1));
            QVERIFY_THROWS_EXCEPTION(std::logic_error, part.writeAt(later - 10, bytes.constData(), 11));
            QCOMPARE(part.size(), 1000 + piece + 500);
            QCOMPARE(part.ranges(), (std::vector<PartFile::Range>{{0, 1000}, {later, piece + 500}}));
            if (spoil == QLatin1String("flush, zero"))
                part.flush();
        } // closed unflushed otherwise, as a crash leaves it
        QByteArray spoilt = contentOf(path);
        if (spoil == QLatin1String("change later"))
            spoilt[later + 5] = char(~spoilt[later + 5]);
        else if (spoil == QLatin1String("change later end"))
            spoilt[later + piece + 5] = char(~spoilt[later + piece + 5]);
        else if (spoil == QLatin1String("flush, zero")) // durable: trusted without a look
            std::fill(spoilt.begin() + later + piece, spoilt.end(), '\0');
        if (spoilt != contentOf(path))
            writeFile(path, spoilt);
        if (spoil == QLatin1String("tear"))
            setRecordOf(path, recordOf(path)->chopped(3));

        PartFile resumed;
        QCOMPARE(resumed.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(resumed.ranges(), kept);
        // The record says no more than was kept, and the gaps then fill in, in any order.
        QCOMPARE(PartRecord::decode(*recordOf(path))->held(), resumed.size());
        const std::vector<PartFile::Range> held = resumed.ranges();
        qint64 at = bytes.size();
        for (auto range = held.rbegin(); range != held.rend(); ++range) {
            resumed.writeAt(range->end(), bytes.constData() + range->end(), at - range->end());
            at = range->start;
        }
        resumed.writeAt(0, bytes.constData(), at);
        resumed.sync();
        QCOMPARE(resumed.ranges(), (std::vector<PartFile::Range>{{0, bytes.size()}}));
        QCOMPARE(*PartRecord::decode(*recordOf(path)), (PartRecord{bytes.size(), {}, {}}));
        resumed.close();
        if (spoil != QLatin1String("flush, zero"))
            QVERIFY(contentOf(path) == bytes);
    }

    void aRecordOfRunsReadsBack()
    {
        PartRecord record{100, {{50, 7}}, {{1000, 0, {{10, 1}, {20, 2}}}, {5000, 300, {}}}};
        QCOMPARE(PartRecord::decode(record.encoded()), record);
        QVERIFY(record.encoded().startsWith("QPR2"));
        QCOMPARE(record.held(), 150 + 30 + 300);
        // Runs out of order or overlapping are no record.
        PartRecord overlapping = record;
        overlapping.later[0].start = 120;
        QCOMPARE(PartRecord::decode(overlapping.encoded()), std::nullopt);
    }

    // A flush drops the pieces it covers, so the record stays small; a record that would hold more
    // pieces than it may makes a flush due.
    void aFlushDropsThePiecesItCovers()
    {
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const QString path = dir.filePath(QStringLiteral("1-1/f.part"));
        PartFile part;
        QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        if (!recordOf(path))
            QSKIP("this file system keeps no record with a file");
        const FlushPolicy never{qint64(1) << 60, std::chrono::hours(1)};
        const QByteArray block(PartFile::pieceSize, 'q');
        part.write(block.constData(), block.size());
        part.write(block.constData(), 5);
        QCOMPARE(PartRecord::decode(*recordOf(path))->pieces.size(), std::size_t(1));
        QVERIFY(!part.flushDue(never, std::chrono::steady_clock::now()));
        part.flush();
        QCOMPARE(*PartRecord::decode(*recordOf(path)), (PartRecord{block.size() + 5, {}, {}}));
        part.close(); // nothing after the flush: no piece to add
        QCOMPARE(*PartRecord::decode(*recordOf(path)), (PartRecord{block.size() + 5, {}, {}}));

        // Pieces up to the most a record holds; with the next one the record is full.
        QCOMPARE(part.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        const QByteArray small(64, 's');
        PartRecord full{part.size(), {}, {}};
        for (int i = 0; i < PartFile::maxPieces; ++i) {
            full.pieces.push_back({small.size(), PartRecord::checksum(small.constData(), small.size())});
            part.write(small.constData(), small.size());
            part.close(); // each close ends a short piece
            QCOMPARE(part.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        }
        QCOMPARE(*PartRecord::decode(*recordOf(path)), full);
        QVERIFY(full.encoded().size() < 4000);
        QCOMPARE(part.size(), full.end());
        QVERIFY(!part.flushDue(never, std::chrono::steady_clock::now()));
        part.write(small.constData(), small.size());
        part.close();
        QCOMPARE(*PartRecord::decode(*recordOf(path)), full); // the last one proven by a flush alone
        QCOMPARE(part.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(part.size(), full.end());
        part.write(small.constData(), small.size());
        part.write(block.constData(), block.size());
        QVERIFY(part.flushDue(never, std::chrono::steady_clock::now()));
    }

    // A new file is recorded as empty before anything is written to it, so that a power cut
    // before its first flush never counts an unwritten tail; the complete file can drop the record.
    void aNewFileCountsNothingUntilFlushed()
    {
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        const QString path = dir.filePath(QStringLiteral("1-1/f.part"));
        {
            PartFile part;
            QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
            if (!recordOf(path))
                QSKIP("this file system keeps no record with a file");
            QCOMPARE(*PartRecord::decode(*recordOf(path)), PartRecord{});
            part.write("abc", 3);
            writeFile(path, QByteArray(3, '\0')); // as a power cut leaves it
        }
        PartFile part;
        QCOMPARE(part.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(part.size(), qint64(0));
        part.write("abcdef", 6);
        part.sync();
        QCOMPARE(*PartRecord::decode(*recordOf(path)), (PartRecord{6, {}, {}}));
        part.dropRecord();
        QVERIFY(!recordOf(path));
        part.close();
        QVERIFY(!recordOf(path));
        QCOMPARE(part.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(part.size(), qint64(6));
    }

    // Past MAX_PATH on Windows every raw call takes the long form of the path.
    void worksPastTheShortPathLimit()
    {
        QTemporaryDir dir;
        QString path = dir.path();
        while (path.size() < 300)
            path += QStringLiteral("/") + QString(40, QLatin1Char('d'));
        const QString name = QString(100, QLatin1Char('f'));
        JobFolder folder;
        folder.open(path + QStringLiteral("/1-1"));
        PartFile part;
        QCOMPARE(part.createNew(folder, name + QStringLiteral(".part")), PartFile::Open::locked);
        part.write("whole", 5);
        part.sync();
        part.close();
        QVERIFY(folder.renameWithoutReplacing(name + QStringLiteral(".part"), name));
        QVERIFY(folder.contains(name));
        QVERIFY(!folder.contains(name + QStringLiteral(".part")));
    }

    void extendedLengthPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString d(250, QLatin1Char('d'));
        QTest::newRow("short") << QStringLiteral("C:/Users/a/Quarlo/1-1/f.part")
                               << QStringLiteral(R"(C:\Users\a\Quarlo\1-1\f.part)");
        QTest::newRow("long, on a drive")
            << QStringLiteral("C:/x/") + d << QStringLiteral(R"(\\?\C:\x\)") + d;
        QTest::newRow("long, on a share")
            << QStringLiteral(R"(\\server\share\)") + d << QStringLiteral(R"(\\?\UNC\server\share\)") + d;
        QTest::newRow("long, dot segments")
            << QStringLiteral(R"(C:\a\.\b\..\)") + d << QStringLiteral(R"(\\?\C:\a\)") + d;
        QTest::newRow("long, not above the share") << QStringLiteral(R"(\\server\share\..\..\)") + d
                                                   << QStringLiteral(R"(\\?\UNC\server\share\)") + d;
        QTest::newRow("already long") << QStringLiteral(R"(\\?\C:\)") + d << QStringLiteral(R"(\\?\C:\)") + d;
    }

    void extendedLengthPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(quarlo::extendedLengthPath(path), expected);
    }

    // The writer appends what it is handed in order, and its close completes only once the file
    // is closed and unlocked: the next attempt finds it free at once.
    void writerReleasesTheFileBeforeCloseCompletes()
    {
        QTemporaryDir dir;
        const QString folderPath = dir.filePath(QStringLiteral("1-1"));
        auto writer = std::make_unique<PartWriter>();
        const auto open = [folderPath](DiskFiles &files) {
            files.folder.open(folderPath);
            return files.part.createNew(files.folder, QStringLiteral("f.part"));
        };
        const auto opened = run(writer->run(open));
        QCOMPARE(opened, PartFile::Open::locked);
        QByteArray expected;
        const std::unique_ptr<PartWriter::Lane> lane = writer->lane(0);
        for (int i = 0; i < 2 * PartWriter::bufferCount; ++i) {
            const char byte = char('a' + i % 26);
            char *buffer = lane->buffer();
            while (!buffer) { // back-pressure: wait for a free buffer
                QSignalSpy progressed(writer.get(), &PartWriter::progressed);
                writer->wakeOnProgress();
                buffer = lane->buffer();
                if (!buffer) {
                    QVERIFY(progressed.wait());
                    buffer = lane->buffer();
                }
            }
            std::fill_n(buffer, PartWriter::bufferSize, byte);
            lane->append(PartWriter::bufferSize);
            expected += QByteArray(PartWriter::bufferSize, byte);
        }
        run(writer->close(false));
        QCOMPARE(writer->length(), qint64(expected.size()));
        JobFolder folder;
        folder.open(folderPath);
        PartFile next;
        QCOMPARE(next.openExisting(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        QCOMPARE(contentOf(folderPath + QStringLiteral("/f.part")), expected);
    }

    // While the disk is slow, the buffers fill and none is given out: the caller stops reading.
    // Closing to stop drops what is still queued; the length says what the file holds.
    void slowDiskHoldsBackAndStopDropsTheQueue()
    {
        QTemporaryDir dir;
        const QString folderPath = dir.filePath(QStringLiteral("1-1"));
        DiskGate gate;
        gate.hold(DiskStep::write);
        PartWriter writer(std::ref(gate));
        const auto open = [folderPath](DiskFiles &files) {
            files.folder.open(folderPath);
            files.part.createNew(files.folder, QStringLiteral("f.part"));
        };
        run(writer.run(open));
        const std::unique_ptr<PartWriter::Lane> lane = writer.lane(0);
        for (int i = 0; i < PartWriter::bufferCount; ++i) {
            char *buffer = lane->buffer();
            QVERIFY(buffer);
            std::fill_n(buffer, 10, 'x');
            lane->append(10);
        }
        QTRY_VERIFY(gate.isHeld());
        QVERIFY(!lane->buffer());
        auto closing = writer.close(true);
        gate.release();
        run(std::move(closing));
        QCOMPARE(writer.length(), qint64(10)); // the write that was under way
        QCOMPARE(contentOf(folderPath + QStringLiteral("/f.part")), QByteArray(10, 'x'));
    }
};

QTEST_GUILESS_MAIN(TestPartFile)
#include "test_partfile.moc"
