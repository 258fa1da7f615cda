#include "partfile.h"

#include "async/completion.h"
#include "errors.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace quarlo {

namespace {

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// Flushes a file's data and size to the storage device.
bool syncToDevice(int descriptor)
{
#ifdef Q_OS_WIN
    return ::_commit(descriptor) == 0;
#else
    return ::fsync(descriptor) == 0;
#endif
}

// Opened by hand rather than by QFile, for a descriptor that the system calls below accept on
// every platform, and for an exclusive creation. Returns the descriptor, or -1 with `why` set to
// missing or exists.
int openDescriptor(const QString &path, bool create, PartFile::Open &why)
{
#ifdef Q_OS_WIN
    const HANDLE handle =
        ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                      FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            why = PartFile::Open::missing;
            return -1;
        }
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            why = PartFile::Open::exists;
            return -1;
        }
        throw FileFailure(qt_error_string(int(error)));
    }
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        throw FileFailure(qt_error_string(ERROR_TOO_MANY_OPEN_FILES));
    }
    return descriptor;
#else
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0666);
    if (descriptor >= 0)
        return descriptor;
    if (errno == ENOENT) {
        why = PartFile::Open::missing;
        return -1;
    }
    if (errno == EEXIST) {
        why = PartFile::Open::exists;
        return -1;
    }
    throw FileFailure(qt_error_string(errno));
#endif
}

void closeDescriptor(int descriptor)
{
#ifdef Q_OS_WIN
    ::_close(descriptor);
#else
    ::close(descriptor);
#endif
}

enum class Lock { taken, busy };

// An advisory lock tied to the open file: it ends when the file is closed, also when the process
// dies, so a crash never leaves a stale lock behind.
Lock lockExclusively(int descriptor)
{
#ifdef Q_OS_WIN
    // A byte far beyond any file's end: locking the data itself would make reads by others fail.
    OVERLAPPED where{};
    where.Offset = 0xFFFFFFFE;
    where.OffsetHigh = 0x7FFFFFFF;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return Lock::taken;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Lock::busy;
    throw FileFailure(qt_error_string(int(error)));
#else
    // flock, not fcntl: its locks belong to the open file, so two opens within one process
    // exclude each other as well.
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return Lock::taken;
        if (errno == EWOULDBLOCK)
            return Lock::busy;
        if (errno != EINTR)
            throw FileFailure(qt_error_string(errno));
    }
#endif
}

} // namespace

void makeFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(nativePath(path), error);
    if (error)
        throw FileFailure(QString::fromLocal8Bit(error.message()));
}

PartFile::Open PartFile::openExisting(const QString &path)
{
    return open(path, false);
}

PartFile::Open PartFile::createNew(const QString &path)
{
    return open(path, true);
}

PartFile::Open PartFile::open(const QString &path, bool create)
{
    Open why = Open::missing;
    const int descriptor = openDescriptor(path, create, why);
    if (descriptor < 0)
        return why;
    // Unbuffered: a failed or short write shows at once, with nothing held back in memory.
    if (!m_file.open(descriptor, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                     QFileDevice::AutoCloseHandle)) {
        closeDescriptor(descriptor);
        throw FileFailure(m_file.errorString());
    }
    try {
        if (lockExclusively(m_file.handle()) == Lock::taken)
            return Open::locked;
    } catch (...) {
        m_file.close();
        throw;
    }
    m_file.close();
    return Open::busy;
}

void PartFile::write(const char *data, qint64 size)
{
    if (m_file.write(data, size) != size)
        throw FileFailure(m_file.errorString());
}

QCoro::Task<> PartFile::commit()
{
    // A rename that reaches the disk before the data would leave an empty or partial final file
    // after a power cut. Syncing a large file takes long enough (about a second per GiB) to freeze
    // the event loop, so it runs in Qt's thread pool while this coroutine waits.
    if (!m_file.flush())
        throw FileFailure(m_file.errorString());
    QObject resumer; // lives in this frame, which outlasts the wait
    Completion synced;
    auto error = std::make_shared<int>(0);
    QThreadPool::globalInstance()->start([descriptor = m_file.handle(), error, synced, resumer = &resumer] {
        *error = syncToDevice(descriptor) ? 0 : errno;
        QMetaObject::invokeMethod(
            resumer, [synced]() mutable { synced.complete(); }, Qt::QueuedConnection);
    });
    co_await synced.wait();
    if (*error != 0)
        throw FileFailure(qt_error_string(*error));
    m_file.close();
}

void renameWithoutReplacing(const QString &from, const QString &to)
{
    // QFile refuses an existing destination (on Linux with renameat2's RENAME_NOREPLACE, so a
    // file appearing at the last moment is not replaced either).
    QFile file(from);
    if (!file.rename(to))
        throw FileFailure(file.errorString());
#ifndef Q_OS_WIN
    // The new directory entry survives a power cut only once the directory itself is synced.
    // Best effort: some file systems refuse to sync directories.
    const int directory = ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
#endif
}

} // namespace quarlo
