#include "partfile.h"

#ifndef Q_OS_WIN

#include "partfile_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h> // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

namespace quarlo {

using namespace partfile;

namespace {

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

[[noreturn]] void throwErrno(int error)
{
    throw FileFailure(qt_error_string(error));
}

} // namespace

// ---- JobFolder ----

void JobFolder::open(const QString &path)
{
    close();
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const qsizetype cut = clean.lastIndexOf(QLatin1Char('/'));
    const QString parent = cut <= 0 ? QStringLiteral("/") : clean.left(cut);
    const QByteArray name = encoded(clean.mid(cut + 1));
    // A folder made here survives a power cut only once the folder holding its entry is synced:
    // else a crash could take the finished file away with it. Some file systems refuse to sync
    // folders; that is all they offer.
    const auto syncFolder = [](const QByteArray &folder) {
        const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            ::fsync(descriptor);
            ::close(descriptor);
        }
    };
    std::error_code error;
    const auto exists = [&error](const std::filesystem::path &path) {
        return std::filesystem::exists(path, error);
    };
    std::filesystem::path missing(encoded(parent).toStdString()); // the highest missing parent
    for (std::filesystem::path up = missing.parent_path(); up != missing && !exists(up);
         up = up.parent_path())
        missing = up;
    const bool madeParents = !exists(missing);
    std::filesystem::create_directories(std::filesystem::path(encoded(parent).toStdString()), error);
    if (error)
        throw FileFailure(QString::fromLocal8Bit(error.message()));
    if (madeParents) {
        for (std::filesystem::path made(encoded(parent).toStdString());; made = made.parent_path()) {
            syncFolder(QByteArray::fromStdString(made.parent_path().string()));
            if (made == missing || made.parent_path() == made)
                break;
        }
    }
    const int parentDescriptor = ::open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentDescriptor < 0)
        throwErrno(errno);
    if (::mkdirat(parentDescriptor, name.constData(), 0777) == 0) {
        ::fsync(parentDescriptor);
    } else if (errno != EEXIST) {
        const int failure = errno;
        ::close(parentDescriptor);
        throwErrno(failure);
    }
    // A link as the last component fails with ELOOP, anything but a folder with ENOTDIR; neither
    // is followed or opened, so a pipe cannot block.
    const int descriptor = ::openat(parentDescriptor, name.constData(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int failure = errno;
    ::close(parentDescriptor);
    if (descriptor < 0) {
        if (failure == ELOOP || failure == ENOTDIR)
            throw plantedFolder();
        throwErrno(failure);
    }
    m_descriptor = descriptor;
    m_path = clean;
}

bool JobFolder::isOpen() const
{
    return m_descriptor >= 0;
}

bool JobFolder::contains(const QString &name) const
{
    struct stat status {
    };
    if (::fstatat(m_descriptor, encoded(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throwErrno(errno);
}

std::optional<qint64> JobFolder::regularFileSize(const QString &name) const
{
    struct stat status {
    };
    if (::fstatat(m_descriptor, encoded(name).constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throwErrno(errno);
    }
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return qint64(status.st_size);
}

bool JobFolder::renameWithoutReplacing(const QString &from, const QString &to)
{
    if (::renameat2(m_descriptor, encoded(from).constData(), m_descriptor, encoded(to).constData(),
                    RENAME_NOREPLACE) == 0) {
        return true;
    }
    switch (errno) {
    case EEXIST:
        return false;
    case EINVAL: // NFS, for one
    case ENOSYS:
    case EOPNOTSUPP:
        return renameByLinking(from, to);
    default:
        throwErrno(errno);
    }
}

bool JobFolder::renameByLinking(const QString &from, const QString &to)
{
    // linkat never replaces either. Where hard links are refused too, the rename fails: a copy
    // would run long and could truncate a file that appeared meanwhile.
    if (::linkat(m_descriptor, encoded(from).constData(), m_descriptor, encoded(to).constData(), 0) != 0) {
        if (errno == EEXIST)
            return false;
        throwErrno(errno);
    }
    // The file is complete under its final name now; a temporary name left over is harmless.
    ::unlinkat(m_descriptor, encoded(from).constData(), 0);
    return true;
}

void JobFolder::sync()
{
    // The new entry survives a power cut only once the folder itself is synced. Some file systems
    // refuse to sync folders.
    ::fsync(m_descriptor);
}

void JobFolder::close()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

// ---- PartFile ----

PartFile::Open PartFile::open(const JobFolder &folder, const QString &name, bool create)
{
    close();
    m_size = 0;
    const QByteArray local = encoded(name);
    // Looked at before it is opened, so that no device or pipe is ever opened; checked again on
    // the open file, since the name can change in between.
    struct stat status {
    };
    if (!create) {
        if (::fstatat(folder.m_descriptor, local.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Open::missing;
            throwErrno(errno);
        }
        if (!S_ISREG(status.st_mode))
            throw plantedPart();
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
    const int descriptor = ::openat(folder.m_descriptor, local.constData(), flags, 0666);
    if (descriptor < 0) {
        switch (errno) {
        case ENOENT:
            return Open::missing;
        case EEXIST:
            return Open::exists;
        case ELOOP:  // a link
        case ENXIO:  // a pipe without a reader, a socket
        case EISDIR: // a folder
        case EWOULDBLOCK:
            throw plantedPart();
        default:
            throwErrno(errno);
        }
    }
    m_descriptor = descriptor;
    if (::fstat(descriptor, &status) != 0) {
        const int failure = errno;
        close();
        throwErrno(failure);
    }
    if (!S_ISREG(status.st_mode)) {
        close();
        throw plantedPart();
    }
    ::fcntl(descriptor, F_SETFL, 0); // blocking again: it was only for the open
    // flock, not fcntl: its locks belong to the open file, so two opens within one process exclude
    // each other as well; it ends when the file is closed, also when the process dies.
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            try {
                takeDurableLength(status.st_size, create);
            } catch (...) {
                close();
                throw;
            }
            return Open::locked;
        }
        const int failure = errno;
        if (failure == EINTR)
            continue;
        close();
        if (failure == EWOULDBLOCK)
            return Open::busy;
        throwErrno(failure);
    }
}

bool PartFile::isOpen() const
{
    return m_descriptor >= 0;
}

qint64 PartFile::writeSome(qint64 offset, const char *data, qint64 size)
{
    // In pieces: for a large write the kernel fills large page-cache folios, which took several
    // times the CPU of small ones here (a VM whose memory is backed on first touch), while pieces
    // of this size reuse recently freed pages. The syscalls this adds cost next to nothing.
    constexpr qint64 piece = 32 * 1024;
    for (;;) {
        const ssize_t written = ::pwrite(m_descriptor, data, size_t(std::min(size, piece)), off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (written == 0) // some FUSE and network file systems; would be tried again for ever
            throw FileFailure(nothingWritten());
        return written;
    }
}

void PartFile::setSparse()
{
    // A write beyond the end leaves a hole here by itself.
}

void PartFile::startWriteback()
{
#ifdef Q_OS_LINUX
    // Every 32 MiB rather than every 8: with 32 downloads at once the smaller steps kept the disk
    // busy with many small requests, and in a virtual machine each made the timers of every
    // process late (a separate program sleeping 5 ms at a time woke 13 ms late at the 99th
    // percentile with 8 MiB steps, 6.5 ms with 32 MiB, 2 ms with none). The throughput moved
    // within its spread in paired runs, once 10 % lower beside a busy processor.
    constexpr qint64 step = 32 * 1024 * 1024;
    if (m_size - m_writtenBack < step)
        return;
    // Only starts the writing; a failure shows in the final sync. A file that grows in several
    // places has all of it started (pages under way or clean are passed over).
    if (m_runs.size() == 1)
        ::sync_file_range(m_descriptor, m_writtenBack, m_size - m_writtenBack, SYNC_FILE_RANGE_WRITE);
    else
        ::sync_file_range(m_descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    m_writtenBack = m_size;
#endif
}

void PartFile::flushData()
{
    // fsync, not fdatasync: the record written after the last flush is made durable as well.
    if (::fsync(m_descriptor) != 0)
        throwErrno(errno);
}

void PartFile::cutTo(qint64 length)
{
    if (::ftruncate(m_descriptor, length) != 0)
        throwErrno(errno);
}

namespace {
constexpr char recordAttribute[] = "user.quarlo.durable";
}

bool PartFile::storeRecordBytes(const QByteArray &bytes)
{
    // Best effort: a file system without extended attributes keeps no record, and the file then
    // counts whole. It reaches the disk with the next flush or journal commit. The attribute is
    // replaced as a whole, also by a crash: it is the old value or the new one.
    return ::fsetxattr(m_descriptor, recordAttribute, bytes.constData(), size_t(bytes.size()), 0) == 0;
}

std::optional<QByteArray> PartFile::loadRecordBytes() const
{
    QByteArray bytes(8 * 1024, Qt::Uninitialized);
    const ssize_t length = ::fgetxattr(m_descriptor, recordAttribute, bytes.data(), size_t(bytes.size()));
    if (length < 0)
        return errno == ERANGE ? std::optional(QByteArray()) : std::nullopt; // larger than any record
    bytes.truncate(qsizetype(length));
    return bytes;
}

void PartFile::removeRecord()
{
    ::fremovexattr(m_descriptor, recordAttribute);
}

qint64 PartFile::readAt(qint64 offset, char *data, qint64 size) const
{
    for (;;) {
        const ssize_t read = ::pread(m_descriptor, data, size_t(size), off_t(offset));
        if (read >= 0)
            return read;
        if (errno != EINTR)
            throwErrno(errno);
    }
}

void PartFile::closeFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

} // namespace quarlo

#endif
