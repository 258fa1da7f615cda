#include "partfile.h"

#include "async/completion.h"
#include "errors.h"

#include <QFileInfo>
#include <QThreadPool>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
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

} // namespace

void makeFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(nativePath(path), error);
    if (error)
        throw FileFailure(QString::fromLocal8Bit(error.message()));
}

void PartFile::openForAppend(const QString &path)
{
    m_file.setFileName(path);
    // Unbuffered: a failed or short write shows at once, with nothing held back in memory.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw FileFailure(m_file.errorString());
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
