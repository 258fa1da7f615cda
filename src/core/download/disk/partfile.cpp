#include "partfile.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>

#ifdef Q_OS_WIN
#include <chrono>
#include <cstring>
#include <thread>
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on
#else
#include <fcntl.h>
#include <filesystem>
#include <stdio.h> // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#endif

namespace quarlo {

namespace {

// Someone who can write the save folder can spoil a download; what they must not do is lead it
// elsewhere. The planted thing is left as it is, and the download is not retried.
DownloadFailure plantedFolder()
{
    return DownloadFailure(QStringLiteral("任务文件夹是链接或不是普通文件夹，已停止以免写到保存目录之外"));
}

DownloadFailure plantedPart()
{
    return DownloadFailure(QStringLiteral("临时文件是链接或不是普通文件，已停止以免写到保存目录之外"));
}

QString nothingWritten()
{
    return QStringLiteral("文件系统未写入任何数据");
}

#ifdef Q_OS_WIN

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

[[noreturn]] void throwLastError()
{
    throw FileFailure(qt_error_string(int(::GetLastError())));
}

// Symbolic links and junctions lead elsewhere. Other reparse points (cloud placeholders,
// deduplicated files) are the file itself and are accepted.
bool leadsElsewhere(const FILE_ATTRIBUTE_TAG_INFO &info)
{
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

FILE_ATTRIBUTE_TAG_INFO tagOf(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        throw FileFailure(qt_error_string(int(error)));
    }
    return info;
}

// Creates a folder and its missing parents, past MAX_PATH too; an existing one is fine (what it
// is gets checked when it is opened).
void makeFolders(const QString &path)
{
    if (::CreateDirectoryW(wide(extendedLengthPath(path)), nullptr))
        return;
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        return;
    const qsizetype cut = path.lastIndexOf(QLatin1Char('\\'));
    if (error != ERROR_PATH_NOT_FOUND || cut <= 2) // a drive's or a share's root is not made
        throw FileFailure(qt_error_string(int(error)));
    makeFolders(path.left(cut));
    if (::CreateDirectoryW(wide(extendedLengthPath(path)), nullptr))
        return;
    error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
        throw FileFailure(qt_error_string(int(error)));
}

// An entry of an open folder, opened through the folder's handle (as openat does): the name is
// looked up in that folder, whatever has become of the path that led to it. Nothing is followed
// (the entry itself is opened, link or not). INVALID_HANDLE_VALUE on failure, with the system's
// status in `status`.
HANDLE openInFolder(HANDLE folder, const QString &name, ACCESS_MASK access, ULONG disposition, ULONG options,
                    NTSTATUS &status)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(wide(name));
    text.Length = USHORT(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                            options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return NT_SUCCESS(status) ? handle : INVALID_HANDLE_VALUE;
}

DWORD errorOf(NTSTATUS status)
{
    return DWORD(::RtlNtStatusToDosError(status));
}

// A folder where a file was asked for (FILE_NON_DIRECTORY_FILE).
constexpr NTSTATUS fileIsAFolder = NTSTATUS(0xC00000BAL);

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool sameFile(HANDLE first, HANDLE second)
{
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return ::GetFileInformationByHandle(first, &a) && ::GetFileInformationByHandle(second, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

#else

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

[[noreturn]] void throwErrno(int error)
{
    throw FileFailure(qt_error_string(error));
}

#endif

} // namespace

// ---- JobFolder ----

#ifdef Q_OS_WIN

void JobFolder::open(const QString &path)
{
    close();
    const QString absolute = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    makeFolders(absolute);
    // Opened as itself, not as what a link points at; with access to its entries and without delete
    // sharing, so that it can be neither renamed nor replaced by a link while the job works in it
    // (the system enforces sharing only against handles that have data or delete access: one that
    // reads attributes alone blocks no rename). Its files are opened through this handle.
    const HANDLE handle =
        ::CreateFileW(wide(extendedLengthPath(absolute)),
                      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throwLastError();
    const FILE_ATTRIBUTE_TAG_INFO info = tagOf(handle);
    if (leadsElsewhere(info) || !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        throw plantedFolder();
    }
    m_handle = handle;
    m_path = absolute;
}

bool JobFolder::isOpen() const
{
    return m_handle != nullptr;
}

bool JobFolder::contains(const QString &name) const
{
    NTSTATUS status = 0;
    const HANDLE handle =
        openInFolder(m_handle, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return true;
    }
    const DWORD error = errorOf(status);
    if (isMissing(error))
        return false;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        return true; // there, but not ours to look at
    throw FileFailure(qt_error_string(int(error)));
}

std::optional<qint64> JobFolder::regularFileSize(const QString &name) const
{
    // Opened as itself for its attributes only: no data access, so nothing of the file changes,
    // and a link or junction is looked at rather than followed.
    NTSTATUS status = 0;
    const HANDLE handle =
        openInFolder(m_handle, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = errorOf(status);
        if (isMissing(error))
            return std::nullopt;
        throw FileFailure(qt_error_string(int(error)));
    }
    const FILE_ATTRIBUTE_TAG_INFO info = tagOf(handle);
    std::optional<qint64> size;
    LARGE_INTEGER length{};
    if (!leadsElsewhere(info) && !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        ::GetFileSizeEx(handle, &length))
        size = length.QuadPart;
    ::CloseHandle(handle);
    return size;
}

bool JobFolder::renameWithoutReplacing(const QString &from, const QString &to)
{
    using namespace std::chrono;
    // The file is opened through the folder's handle, so the one renamed is the file of this
    // folder. The new name is given as a path (a name relative to the folder's handle is not
    // understood everywhere), which leads into this folder: the open handle keeps the folder from
    // being renamed or replaced. That the file arrived there is checked through the handle too.
    // The target is never replaced and the move is a rename or nothing. The data is durable from
    // the sync before, and a rename within one folder writes nothing that a write-through would
    // wait for. A scanner that opened the fresh file without delete sharing makes the open or the
    // rename fail with a sharing violation for a moment: tried again for up to about two seconds.
    const QString target = extendedLengthPath(m_path + QLatin1Char('\\') + to);
    const qsizetype nameBytes = target.size() * qsizetype(sizeof(wchar_t));
    QByteArray buffer(qsizetype(sizeof(FILE_RENAME_INFO)) + nameBytes, '\0');
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = DWORD(nameBytes);
    std::memcpy(rename->FileName, target.utf16(), size_t(nameBytes));
    const auto giveUp = steady_clock::now() + 2s;
    for (;;) {
        NTSTATUS status = 0;
        const HANDLE file = openInFolder(m_handle, from, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
        DWORD error = 0;
        if (file == INVALID_HANDLE_VALUE) {
            error = errorOf(status);
        } else if (::SetFileInformationByHandle(file, FileRenameInfo, rename, DWORD(buffer.size()))) {
            const HANDLE arrived = openInFolder(m_handle, to, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
            const bool here = arrived != INVALID_HANDLE_VALUE && sameFile(file, arrived);
            if (arrived != INVALID_HANDLE_VALUE)
                ::CloseHandle(arrived);
            ::CloseHandle(file);
            if (!here)
                throw plantedFolder();
            return true;
        } else {
            error = ::GetLastError();
            ::CloseHandle(file);
        }
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            return false;
        if (error != ERROR_SHARING_VIOLATION || steady_clock::now() >= giveUp)
            throw FileFailure(qt_error_string(int(error)));
        std::this_thread::sleep_for(100ms);
    }
}

void JobFolder::sync()
{
    // NTFS journals the rename itself; Windows offers no documented flush of a folder's entries.
}

void JobFolder::close()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = nullptr;
}

#else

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

#endif

// ---- PartFile ----

PartFile::Open PartFile::openExisting(const JobFolder &folder, const QString &name)
{
    return open(folder, name, false);
}

PartFile::Open PartFile::createNew(const JobFolder &folder, const QString &name)
{
    return open(folder, name, true);
}

#ifdef Q_OS_WIN

PartFile::Open PartFile::open(const JobFolder &folder, const QString &name, bool create)
{
    close();
    m_size = 0;
    const HANDLE folderHandle = folder.m_handle;
    // LockFileEx needs read or write data access; FILE_APPEND_DATA without FILE_WRITE_DATA keeps
    // every write at the end of the file.
    const ACCESS_MASK access = FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
    NTSTATUS status = 0;
    HANDLE handle = openInFolder(folderHandle, name, access, create ? FILE_CREATE : FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
    if (handle == INVALID_HANDLE_VALUE) {
        if (status == fileIsAFolder)
            throw plantedPart();
        const DWORD error = errorOf(status);
        if (isMissing(error))
            return Open::missing;
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return Open::exists;
        throw FileFailure(qt_error_string(int(error)));
    }
    const FILE_ATTRIBUTE_TAG_INFO info = tagOf(handle);
    if (leadsElsewhere(info) || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        throw plantedPart();
    }
    if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A placeholder is read and written through its filter, which the handle above bypasses:
        // open the file itself, and take it only if it is the one just checked.
        const HANDLE direct =
            openInFolder(folderHandle, name, access, FILE_OPEN, FILE_NON_DIRECTORY_FILE, status);
        const bool same = direct != INVALID_HANDLE_VALUE && sameFile(handle, direct);
        ::CloseHandle(handle);
        if (direct == INVALID_HANDLE_VALUE)
            throw FileFailure(qt_error_string(int(errorOf(status))));
        if (!same) {
            ::CloseHandle(direct);
            throw plantedPart();
        }
        handle = direct;
    }
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handle, &length)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        throw FileFailure(qt_error_string(int(error)));
    }
    m_handle = handle;
    // An advisory lock tied to the handle: it ends when the file is closed, also when the process
    // dies. A byte far beyond any file's end: locking the data itself would make reads by others
    // fail.
    OVERLAPPED where{};
    where.Offset = 0xFFFFFFFE;
    where.OffsetHigh = 0x7FFFFFFF;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        try {
            takeDurableLength(length.QuadPart, create);
        } catch (...) {
            close();
            throw;
        }
        return Open::locked;
    }
    const DWORD error = ::GetLastError();
    close();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Open::busy;
    throw FileFailure(qt_error_string(int(error)));
}

bool PartFile::isOpen() const
{
    return m_handle != nullptr;
}

void PartFile::write(const char *data, qint64 size)
{
    while (size > 0) {
        const DWORD piece = DWORD(std::min<qint64>(size, 1 << 30));
        DWORD written = 0;
        if (!::WriteFile(m_handle, data, piece, &written, nullptr))
            throwLastError();
        if (written == 0) // would be tried again for ever
            throw FileFailure(nothingWritten());
        m_size += written;
        data += written;
        size -= written;
    }
}

void PartFile::startWriteback()
{
    // FlushFileBuffers would also flush the device's cache, for every file on it: only in flush().
}

void PartFile::flushData()
{
    if (!::FlushFileBuffers(m_handle))
        throwLastError();
}

void PartFile::cutTo(qint64 length)
{
    // The handle appends only (no FILE_WRITE_DATA): the file is cut through another handle of the
    // same file.
    const HANDLE writable = ::ReOpenFile(m_handle, FILE_WRITE_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writable == INVALID_HANDLE_VALUE)
        throwLastError();
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    const bool cut = ::SetFileInformationByHandle(writable, FileEndOfFileInfo, &end, sizeof end);
    const DWORD error = ::GetLastError();
    ::CloseHandle(writable);
    if (!cut)
        throw FileFailure(qt_error_string(int(error)));
}

namespace {

// The record's stream, opened relative to the file's own handle: wherever the file is and
// whatever its name (also once renamed).
HANDLE openRecord(HANDLE file, ACCESS_MASK access, ULONG disposition, ULONG options = 0)
{
    NTSTATUS status = 0;
    return openInFolder(file, QStringLiteral(":quarlo.durable"), access, disposition,
                        FILE_NON_DIRECTORY_FILE | options, status);
}

} // namespace

void PartFile::record(qint64 length)
{
    // Best effort: a file system without streams (FAT, exFAT) keeps no record, and the file then
    // counts whole. Not flushed: a record that reaches the disk late says less than is there.
    const HANDLE stream = openRecord(m_handle, FILE_WRITE_DATA, FILE_OVERWRITE_IF);
    if (stream == INVALID_HANDLE_VALUE)
        return;
    const QByteArray text = QByteArray::number(length);
    DWORD written = 0;
    ::WriteFile(stream, text.constData(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(stream);
}

std::optional<qint64> PartFile::recorded() const
{
    const HANDLE stream = openRecord(m_handle, FILE_READ_DATA, FILE_OPEN);
    if (stream == INVALID_HANDLE_VALUE)
        return std::nullopt;
    char text[24];
    DWORD read = 0;
    const bool ok = ::ReadFile(stream, text, sizeof text, &read, nullptr);
    ::CloseHandle(stream);
    return ok ? parseRecord(QByteArray(text, qsizetype(read))) : std::nullopt;
}

void PartFile::dropRecord()
{
    const HANDLE stream = openRecord(m_handle, DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE);
    if (stream != INVALID_HANDLE_VALUE)
        ::CloseHandle(stream);
}

void PartFile::close()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = nullptr;
}

#else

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
    const int flags =
        O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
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
    ::fcntl(descriptor, F_SETFL, O_APPEND); // blocking again: it was only for the open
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

void PartFile::write(const char *data, qint64 size)
{
    // In pieces: for a large write the kernel fills large page-cache folios, which took several
    // times the CPU of small ones here (a VM whose memory is backed on first touch), while pieces
    // of this size reuse recently freed pages. The syscalls this adds cost next to nothing.
    constexpr qint64 piece = 32 * 1024;
    while (size > 0) {
        const ssize_t written = ::write(m_descriptor, data, size_t(std::min(size, piece)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (written == 0) // some FUSE and network file systems; would be tried again for ever
            throw FileFailure(nothingWritten());
        m_size += written;
        data += written;
        size -= written;
    }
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
    // Only starts the writing; a failure shows in the final sync.
    ::sync_file_range(m_descriptor, m_writtenBack, m_size - m_writtenBack, SYNC_FILE_RANGE_WRITE);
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

void PartFile::record(qint64 length)
{
    // Best effort: a file system without extended attributes keeps no record, and the file then
    // counts whole. It reaches the disk with the next flush or journal commit: late, it says
    // less than is there.
    const QByteArray text = QByteArray::number(length);
    ::fsetxattr(m_descriptor, recordAttribute, text.constData(), size_t(text.size()), 0);
}

std::optional<qint64> PartFile::recorded() const
{
    char text[24];
    const ssize_t length = ::fgetxattr(m_descriptor, recordAttribute, text, sizeof text);
    return length < 0 ? std::nullopt : parseRecord(QByteArray(text, qsizetype(length)));
}

void PartFile::dropRecord()
{
    ::fremovexattr(m_descriptor, recordAttribute);
}

void PartFile::close()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

#endif

FlushPolicy FlushPolicy::platformDefault()
{
    using namespace std::chrono_literals;
    // A flush holds the file's writes until the device has what came before it: every 256 MiB it
    // cost a tenth of the throughput of one fast download here. A power cut is rare; fetching up
    // to this much again after one is the price.
#ifdef Q_OS_WIN
    return {qint64(2) * 1024 * 1024 * 1024, 60s};
#else
    return {qint64(1024) * 1024 * 1024, 10s};
#endif
}

std::optional<qint64> PartFile::parseRecord(const QByteArray &text)
{
    bool valid = false;
    const qint64 length = text.toLongLong(&valid);
    return valid && length >= 0 ? std::optional(length) : std::nullopt;
}

void PartFile::takeDurableLength(qint64 length, bool created)
{
    m_size = length;
    if (created) {
        // Recorded before the first byte is written: a journal keeps the order of the file's
        // changes, so no length the file reaches can survive a power cut without this record.
        record(0);
    } else if (const std::optional<qint64> durable = recorded(); durable && *durable < length) {
        cutTo(*durable);
        m_size = *durable;
    }
    m_durable = m_size;
    m_writtenBack = m_size;
    m_flushedAt = std::chrono::steady_clock::now();
}

bool PartFile::flushDue(const FlushPolicy &policy, std::chrono::steady_clock::time_point now) const
{
    return m_size > m_durable && (m_size - m_durable >= policy.bytes || now - m_flushedAt >= policy.interval);
}

void PartFile::flush()
{
    flushData();
    record(m_size);
    m_durable = m_size;
    m_flushedAt = std::chrono::steady_clock::now();
}

void PartFile::cutBackToDurable()
{
    if (!isOpen() || m_size == m_durable)
        return;
    try {
        cutTo(m_durable);
        m_size = m_durable;
        m_writtenBack = std::min(m_writtenBack, m_durable);
    } catch (const FileFailure &) {
        // The record still says where the next attempt resumes, and it cuts the file back then.
    }
}

void PartFile::sync()
{
    flush();
}

QString extendedLengthPath(const QString &path)
{
    QString native = path;
    native.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // CreateDirectoryW's limit is MAX_PATH less the 12 units of an 8.3 name.
    constexpr qsizetype longestPlain = 260 - 12 - 1;
    if (native.size() <= longestPlain || native.startsWith(QLatin1String(R"(\\?\)")) ||
        native.startsWith(QLatin1String(R"(\\.\)"))) {
        return native;
    }
    QString prefix;
    QString rest;
    qsizetype fixed = 0; // the server and share of a UNC path are not climbed out of
    if (native.startsWith(QLatin1String(R"(\\)"))) {
        prefix = QStringLiteral(R"(\\?\UNC\)");
        rest = native.mid(2);
        fixed = 2;
    } else if (native.size() >= 3 && native.at(0).isLetter() && native.at(1) == QLatin1Char(':') &&
               native.at(2) == QLatin1Char('\\')) {
        prefix = QStringLiteral(R"(\\?\)") + native.left(3);
        rest = native.mid(3);
    } else {
        return native; // relative: the system resolves it, within MAX_PATH
    }
    // The prefix turns off the system's own clean-up of the path.
    QStringList kept;
    for (const QString &segment : rest.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (kept.size() > fixed)
                kept.removeLast();
            continue;
        }
        kept << segment;
    }
    return prefix + kept.join(QLatin1Char('\\'));
}

} // namespace quarlo
