// What the disk work asks of the system, seen by replacing the C library's calls in this process:
// which folders a new job folder's creation flushes, and what a write that writes nothing does.
#include "download/disk/partfile.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

using namespace quarlo;

namespace {

std::mutex flushedMutex;
std::set<std::pair<dev_t, ino_t>> flushed; // every file and folder flushed with fsync
std::atomic<int> zeroWritesTo{-1};         // writes to this descriptor write nothing
std::atomic<int> zeroWrites{0};

std::pair<dev_t, ino_t> identity(const QString &path)
{
    struct stat status {
    };
    ::stat(QFile::encodeName(path).constData(), &status);
    return {status.st_dev, status.st_ino};
}

bool wasFlushed(const QString &path)
{
    std::lock_guard lock(flushedMutex);
    return flushed.count(identity(path)) > 0;
}

} // namespace

// The process's own definitions replace the C library's for every caller in it.
extern "C" int fsync(int descriptor)
{
    struct stat status {
    };
    if (::fstat(descriptor, &status) == 0) {
        std::lock_guard lock(flushedMutex);
        flushed.insert({status.st_dev, status.st_ino});
    }
    return int(::syscall(SYS_fsync, descriptor));
}

extern "C" ssize_t write(int descriptor, const void *data, size_t size)
{
    if (descriptor == zeroWritesTo.load() && size > 0) {
        // A file system that writes nothing and says so; after many times, an error, so that a
        // caller that tries again for ever fails here rather than hang the test.
        if (++zeroWrites > 1000) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    return ::syscall(SYS_write, descriptor, data, size);
}

// The part file writes at offsets.
extern "C" ssize_t pwrite(int descriptor, const void *data, size_t size, off_t offset)
{
    if (descriptor == zeroWritesTo.load() && size > 0) {
        if (++zeroWrites > 1000) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    return ::syscall(SYS_pwrite64, descriptor, data, size, offset);
}

extern "C" ssize_t pwrite64(int descriptor, const void *data, size_t size, off_t offset)
{
    return pwrite(descriptor, data, size, offset);
}

class TestDiskCalls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A job folder made now, and the save folder's levels made on the way, are flushed in the
    // folders that hold them: else a power cut could take the entries, and the finished file in
    // them, away.
    void madeFoldersAreFlushedInTheirParents()
    {
        QTemporaryDir dir;
        const QString save = dir.filePath(QStringLiteral("a/b"));
        JobFolder folder;
        folder.open(save + QStringLiteral("/1-1"));
        QVERIFY(wasFlushed(dir.path()));                        // holds a
        QVERIFY(wasFlushed(dir.filePath(QStringLiteral("a")))); // holds b
        QVERIFY(wasFlushed(save));                              // holds the job folder
    }

    // A write that writes nothing (some FUSE and network file systems) is a failure of its own,
    // not a reason to try again for ever.
    void aWriteOfNothingFails()
    {
        QTemporaryDir dir;
        JobFolder folder;
        folder.open(dir.filePath(QStringLiteral("1-1")));
        PartFile part;
        QCOMPARE(part.createNew(folder, QStringLiteral("f.part")), PartFile::Open::locked);
        // The descriptor the part file writes to: the newest one of this process.
        int newest = -1;
        for (const QString &entry :
             QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
            if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + entry)
                    .endsWith(QStringLiteral("/f.part")))
                newest = entry.toInt();
        }
        QVERIFY(newest >= 0);
        zeroWrites = 0;
        zeroWritesTo = newest;
        QString failure;
        try {
            part.write("abc", 3);
        } catch (const FileFailure &error) {
            failure = error.text();
        }
        zeroWritesTo = -1;
        QCOMPARE(failure, QStringLiteral("文件系统未写入任何数据"));
        QCOMPARE(zeroWrites.load(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDiskCalls)
#include "test_disk_calls.moc"
