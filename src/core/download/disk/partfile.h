#pragma once

#include "quarlo_core_export.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quarlo {

// The folder of one job's files. Someone else may be able to write the save folder (a shared drive,
// a NAS), so the folder is opened without following a link, and everything in it is reached
// through that open folder: a link or a pipe planted there never redirects a write, never blocks,
// and is left untouched.
//
// Every call here waits on the disk: call them off the thread that draws (PartWriter does).
class QUARLO_CORE_EXPORT JobFolder
{
public:
    JobFolder() = default;
    ~JobFolder() { close(); }
    JobFolder(const JobFolder &) = delete;
    JobFolder &operator=(const JobFolder &) = delete;

    // Creates the folder and its missing parents, and opens it. The parents are the user's choice
    // and may be links; the folder itself must be a real folder. Throws DownloadFailure when it is
    // a link, a junction or not a folder, FileFailure on other errors of the system.
    void open(const QString &path);
    bool isOpen() const;
    const QString &path() const { return m_path; }

    // True when an entry of that name exists, of any kind (a dangling link too).
    bool contains(const QString &name) const;
    // The length of the entry of that name when it is a regular file, looked at without following
    // a link and without opening it; nothing when it is missing or anything else (a link, a
    // folder, a pipe). Throws FileFailure on other errors.
    std::optional<qint64> regularFileSize(const QString &name) const;
    // Renames the file `from` to `to` within the folder. Never replaces an existing `to` and never
    // copies: returns false when `to` exists. Throws FileFailure on other errors.
    bool renameWithoutReplacing(const QString &from, const QString &to);
    // Makes the folder's entries (a rename) durable where the system allows; best effort.
    void sync();
    void close();

#ifndef Q_OS_WIN
    // The way taken where the file system refuses an exclusive rename: a second name, then the
    // first removed. Public for tests.
    bool renameByLinking(const QString &from, const QString &to);
#endif

private:
    friend class PartFile;
    QString m_path;
#ifdef Q_OS_WIN
    void *m_handle = nullptr; // kept open without delete sharing: the folder cannot be swapped
#else
    int m_descriptor = -1;
#endif
};

// How often a growing temporary file is made durable: after `bytes` more, or after `interval`
// with anything new, whichever comes first.
struct QUARLO_CORE_EXPORT FlushPolicy {
    qint64 bytes;
    std::chrono::milliseconds interval;
    // Spaced further on Windows, where a flush also empties the device's cache for every file on it.
    static FlushPolicy platformDefault();
};

// What is kept with a temporary file about its bytes: for the run of bytes from the file's start,
// the length last made durable (the floor that is always trusted) and the pieces written after
// it, each with its length and checksum; and the same for each run that begins further on, when
// the file is fetched over several connections at once. Its encoded form carries a check of its
// own, so that a torn or half-written record is told from a whole one.
struct QUARLO_CORE_EXPORT PartRecord {
    struct Piece {
        qint64 length = 0;
        quint64 checksum = 0;
        bool operator==(const Piece &) const = default;
    };
    // A run of bytes that begins after a gap.
    struct Span {
        qint64 start = 0;
        qint64 durable = 0;
        std::vector<Piece> pieces;
        qint64 end() const;
        bool operator==(const Span &) const = default;
    };

    qint64 durable = 0;
    std::vector<Piece> pieces;
    // In order, each beginning after the end of the one before it.
    std::vector<Span> later;

    // Where the last piece of the run from the start ends.
    qint64 end() const;
    // The bytes the record proves, in all its runs.
    qint64 held() const;
    // One run only: the form of a file fetched over one connection, readable by earlier versions.
    // Several: a form of its own, which earlier versions take for a spoilt record (trusting none
    // of it).
    QByteArray encoded() const;
    // A record in one of the current forms, or one of the earliest form (the durable length
    // alone, in decimal); nothing for anything else. Bytes after a whole record are ignored.
    static std::optional<PartRecord> decode(const QByteArray &bytes);
    // The checksum of a piece's bytes.
    static quint64 checksum(const char *data, qint64 size);
    bool operator==(const PartRecord &) const = default;
};

// The temporary file of a running attempt, in its job folder. Only a regular file is accepted.
// Failures throw FileFailure with the system's text.
//
// A file fetched over one connection grows at its end. A file fetched over several holds runs of
// bytes with gaps between them, each run growing at its own end (writeAt()), until the runs meet.
//
// An open PartFile holds an exclusive lock of the operating system on the file, so that two
// queues (also in two processes) never write the same file; it ends with the close.
//
// After a power cut a file system may keep a length whose tail was never written (it reads back
// as zeros), and after a failed writeback Linux keeps the length of pages it dropped; after a
// crash of the process alone, every byte it wrote is still there. So the file is flushed at
// intervals while it grows, and a record is kept with the file itself (an extended attribute; an
// alternate data stream on Windows), so that it goes wherever the file goes and never names
// another file: for each run, the length last flushed, and for every piece of pieceSize bytes
// written since (and the last, shorter one when the file is closed) its length and checksum. The
// record is updated as each piece ends, without a flush; a flush drops the pieces it covers.
//
// Opening a file with a record keeps each run's durable length, then each piece whose bytes still
// match its checksum, up to the first that does not, or that has no record: what a crash left is
// kept, what a power cut lost is fetched again. A record that cannot be read whole keeps nothing.
// A file without one (left by an older version, or on a file system that keeps none) counts whole
// from its start: which is why a file is fetched over several connections only where its record is
// kept (keepsRecord()).
class QUARLO_CORE_EXPORT PartFile
{
public:
    enum class Open { locked, busy, missing, exists };

    // A run of bytes the file holds.
    struct Range {
        qint64 start = 0;
        qint64 length = 0;
        qint64 end() const { return start + length; }
        bool operator==(const Range &) const = default;
    };

    // The bytes each checksum covers.
    static constexpr qint64 pieceSize = 4 * 1024 * 1024;
    // The most pieces a record of one run holds, so that it stays within the few KiB that an
    // extended attribute may take (ext4: one block); when it is full, a flush is due. A record of
    // several runs keeps to the same size.
    static constexpr int maxPieces = 300;
    // The most runs a record holds; a write that would begin one more is refused.
    static constexpr int maxRuns = 32;

    PartFile();
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // Opens a file that must exist. busy: another writer holds it (the file is left untouched);
    // missing: it is gone. Throws DownloadFailure when the name is a link or not a regular file.
    Open openExisting(const JobFolder &folder, const QString &name);
    // Creates a file that must not exist yet. exists: someone else created it first.
    Open createNew(const JobFolder &folder, const QString &name);
    bool isOpen() const;
    // The bytes the file holds: when opened, what its record proves (cut back to that), plus
    // what was written since. For a file that grows at its end only, its length.
    qint64 size() const { return m_size; }
    // The runs of bytes it holds, in order, runs that meet joined.
    std::vector<Range> ranges() const;
    // What is known to be on the disk, as recorded.
    qint64 durableSize() const;
    // Whether the file system keeps the record with this file (the last store of it took).
    bool keepsRecord() const { return m_recordStored; }
    // Whether enough was written since the last flush for another one.
    bool flushDue(const FlushPolicy &policy, std::chrono::steady_clock::time_point now) const;
    // Makes what was written durable, then records it. Throws FileFailure.
    void flush();
    // After a failed write or flush: drops what may not have reached the disk, back to what was
    // last made durable, so that a resumed download asks for it again.
    void cutBackToDurable();
    // Appends all `size` bytes to the run from the start, or throws; size() counts what reached
    // the file either way.
    void write(const char *data, qint64 size);
    // Writes all `size` bytes at `offset`, which is the end of a run (the run grows) or lies in
    // a gap (a new run begins there); the bytes never reach into a run. Throws FileFailure, and
    // std::logic_error for an offset that breaks these rules.
    void writeAt(qint64 offset, const char *data, qint64 size);
    // Starts writing the file's dirty pages back to the device without waiting for them, every
    // 32 MiB, so that the final sync is short and the page cache does not fill with this file alone.
    void startWriteback();
    // Makes the written bytes durable (they survive a power cut). Throws FileFailure.
    void sync();
    // Removes the record, from the complete file under its final name; best effort.
    void dropRecord();
    // Records the pieces under way, then closes the file.
    void close();

private:
    struct PieceHash;
    // A run as it is being written: what the record says of it, and the piece under way.
    struct Run {
        qint64 start = 0;
        qint64 length = 0; // bytes written from start
        qint64 durable = 0;
        std::vector<PartRecord::Piece> pieces;
        std::unique_ptr<PieceHash> hash; // the checksum of the piece under way
        qint64 pieceLength = 0;
        qint64 end() const { return start + length; }
        qint64 recordedEnd() const;
    };

    Open open(const JobFolder &folder, const QString &name, bool create);
    void closeFile();

    // The record, kept best effort: a file system without attributes or streams keeps none.
    void storeRecord();
    bool storeRecordBytes(const QByteArray &bytes);
    // Nothing when the file has no record.
    std::optional<QByteArray> loadRecordBytes() const;
    void removeRecord();
    // Reads up to `size` bytes at `offset`; fewer only at the file's end. Throws FileFailure.
    qint64 readAt(qint64 offset, char *data, qint64 size) const;
    // Writes up to `size` bytes at `offset`, the platform's call; returns what it wrote (> 0).
    qint64 writeSome(qint64 offset, const char *data, qint64 size);

    PartRecord currentRecord() const;
    void takeDurableLength(qint64 length, bool created);
    void takeRecord(const PartRecord &record);
    // The pieces after `from` whose bytes still match, up to the file's `length`.
    std::vector<PartRecord::Piece> provenPieces(const std::vector<PartRecord::Piece> &pieces, qint64 from,
                                                qint64 length) const;
    Run &runAt(qint64 offset, qint64 size);
    // Counts bytes that reached the file into the run's piece under way.
    void noteWritten(Run &run, const char *data, qint64 size);
    void endPiece(Run &run);
    void startPiece(Run &run);
    // Whether the record has room for one more piece of the run.
    bool recordHasRoom(const Run &grown) const;
    void flushData();
    void cutTo(qint64 length);
    void setSparse();
    // Every run's written bytes made its durable ones, and runs that meet joined.
    void markAllDurable();

    qint64 m_size = 0;
    qint64 m_fileLength = 0; // the file's length, as far as the writes reached
    qint64 m_writtenBack = 0;
    std::chrono::steady_clock::time_point m_flushedAt;
    std::vector<Run> m_runs;   // in order; the first begins at 0
    bool m_recordFull = false; // no more pieces are recorded until the next flush
    bool m_keepsRecord = true; // false once the record was dropped
    bool m_recordStored = false;
    bool m_sparse = false;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;

#else
    int m_descriptor = -1;
#endif
};

// The form of an absolute Windows path that the system's raw calls accept beyond MAX_PATH: the
// "\\?\" prefix ("\\?\UNC\" for a share), backslashes only and no "." or ".." segments. Shorter
// paths come back with backslashes and otherwise unchanged. Pure text: usable on every platform.
QString extendedLengthPath(const QString &path);

} // namespace quarlo
