#include "partfile.h"

#ifdef Q_OS_WIN

#include "partfile_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
// clang-format on

namespace quarlo {

using namespace partfile;

namespace {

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

} // namespace

// ---- JobFolder ----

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

// ---- PartFile ----

PartFile::Open PartFile::open(const JobFolder &folder, const QString &name, bool create)
{
    close();
    m_size = 0;
    const HANDLE folderHandle = folder.m_handle;
    // Writes go where each run of the file ends (WriteFile with an offset), so the handle writes
    // data anywhere; LockFileEx needs read or write data access.
    const ACCESS_MASK access =
        FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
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

qint64 PartFile::writeSome(qint64 offset, const char *data, qint64 size)
{
    // The handle is synchronous: the offset of the OVERLAPPED says where, and the call waits.
    OVERLAPPED where{};
    where.Offset = DWORD(quint64(offset) & 0xFFFFFFFFu);
    where.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD written = 0;
    if (!::WriteFile(m_handle, data, DWORD(std::min(size, qint64(1) << 30)), &written, &where))
        throwLastError();
    if (written == 0) // would be tried again for ever
        throw FileFailure(nothingWritten());
    return qint64(written);
}

void PartFile::setSparse()
{
    // Otherwise NTFS fills the gap before a write beyond the end with zeros, on this thread: a
    // second connection's first write half-way into a large file would wait for all of that.
    // Best effort: without it the writes are only slower.
    DWORD returned = 0;
    ::DeviceIoControl(m_handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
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
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!::SetFileInformationByHandle(m_handle, FileEndOfFileInfo, &end, sizeof end))
        throwLastError();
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

bool PartFile::storeRecordBytes(const QByteArray &bytes)
{
    // Best effort: a file system without streams (FAT, exFAT) keeps no record, and the file then
    // counts whole. Not flushed. Written over the old record in place, then cut to its length:
    // the stream is never empty in between, and what a crash leaves after a whole record is
    // ignored.
    const HANDLE stream = openRecord(m_handle, FILE_WRITE_DATA, FILE_OPEN_IF);
    if (stream == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool stored = false;
    if (::WriteFile(stream, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
        written == DWORD(bytes.size())) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = bytes.size();
        stored = ::SetFileInformationByHandle(stream, FileEndOfFileInfo, &end, sizeof end);
    }
    ::CloseHandle(stream);
    return stored;
}

std::optional<QByteArray> PartFile::loadRecordBytes() const
{
    const HANDLE stream = openRecord(m_handle, FILE_READ_DATA, FILE_OPEN);
    if (stream == INVALID_HANDLE_VALUE)
        return std::nullopt;
    QByteArray bytes(8 * 1024, Qt::Uninitialized);
    DWORD read = 0;
    const bool ok = ::ReadFile(stream, bytes.data(), DWORD(bytes.size()), &read, nullptr);
    ::CloseHandle(stream);
    if (!ok)
        return QByteArray(); // there, but unreadable: nothing it says is known
    bytes.truncate(qsizetype(read));
    return bytes;
}

void PartFile::removeRecord()
{
    const HANDLE stream = openRecord(m_handle, DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE);
    if (stream != INVALID_HANDLE_VALUE)
        ::CloseHandle(stream);
}

qint64 PartFile::readAt(qint64 offset, char *data, qint64 size) const
{
    // A read at a given offset: the handle appends, so its position does not matter to the writes.
    OVERLAPPED where{};
    where.Offset = DWORD(quint64(offset) & 0xFFFFFFFF);
    where.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD read = 0;
    if (::ReadFile(m_handle, data, DWORD(std::min<qint64>(size, 1 << 30)), &read, &where))
        return qint64(read);
    if (::GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    throwLastError();
}

void PartFile::closeFile()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = nullptr;
}

} // namespace quarlo

#endif
