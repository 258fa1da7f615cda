#include "partfile.h"

#include "partfile_p.h"

#include <QStringList>
#include <algorithm>
#include <stdexcept>

#if defined(QUARLO_XXHASH_DISPATCH) && !defined(Q_OS_WIN)
#define XXH_STATIC_LINKING_ONLY // the state's layout, to keep one as a member
#include <xxhash.h>
// The library's code for the processor's widest vectors, chosen at run time.
#include <xxh_x86dispatch.h>
#else
#define XXH_INLINE_ALL
#include <xxhash.h>
#endif

namespace quarlo {

namespace partfile {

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

} // namespace partfile

PartFile::Open PartFile::openExisting(const JobFolder &folder, const QString &name)
{
    return open(folder, name, false);
}

PartFile::Open PartFile::createNew(const JobFolder &folder, const QString &name)
{
    return open(folder, name, true);
}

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

// ---- The record ----
//
// Its form, little-endian: the tag "QPR1", the durable length (8 bytes), the number of pieces
// (4), each piece's length (4) and checksum (8), and last the checksum of everything before it
// (8). With runs further on, the tag is "QPR2", and after the pieces of the first run come the
// number of further runs (4) and for each its start (8), durable length (8), number of pieces (4)
// and pieces, then the checksum. The earliest form was the durable length alone, in decimal.

namespace {

constexpr char recordTag[] = "QPR1";
constexpr char runsTag[] = "QPR2";
constexpr qsizetype tagSize = 4;
constexpr qsizetype headSize = tagSize + 8 + 4;
constexpr qsizetype pieceEntrySize = 4 + 8;
constexpr qsizetype runHeadSize = 8 + 8 + 4;
constexpr qsizetype checkSize = 8;
// The size of a record of one run with the most pieces, known to fit in an ext4 attribute: every
// record keeps to it.
constexpr qsizetype mostRecordBytes = headSize + PartFile::maxPieces * pieceEntrySize + checkSize;

void appendNumber(QByteArray &bytes, quint64 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

quint64 numberAt(const QByteArray &bytes, qsizetype at, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value |= quint64(quint8(bytes.at(at + i))) << (8 * i);
    return value;
}

std::optional<PartRecord> decodeDecimal(const QByteArray &bytes)
{
    // Digits only: toLongLong also takes signs, spaces and a "0x".
    if (bytes.isEmpty() || bytes.size() > 19 ||
        !std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    PartRecord record;
    record.durable = bytes.toLongLong();
    return record;
}

qint64 lengthOf(const std::vector<PartRecord::Piece> &pieces)
{
    qint64 length = 0;
    for (const PartRecord::Piece &piece : pieces)
        length += piece.length;
    return length;
}

void appendPieces(QByteArray &bytes, const std::vector<PartRecord::Piece> &pieces)
{
    appendNumber(bytes, quint64(pieces.size()), 4);
    for (const PartRecord::Piece &piece : pieces) {
        appendNumber(bytes, quint64(piece.length), 4);
        appendNumber(bytes, piece.checksum, 8);
    }
}

qsizetype encodedSize(std::size_t runs, std::size_t pieces)
{
    return headSize + qsizetype(pieces) * pieceEntrySize + checkSize +
           (runs > 1 ? 4 + qsizetype(runs - 1) * runHeadSize : 0);
}

// Reads the pieces whose count is at `at`, moving `at` past them; false when they do not fit or
// one is impossible.
bool readPieces(const QByteArray &bytes, qsizetype &at, qsizetype checked,
                std::vector<PartRecord::Piece> &pieces)
{
    if (checked - at < 4)
        return false;
    const quint64 count = numberAt(bytes, at, 4);
    at += 4;
    if (count > quint64(PartFile::maxPieces) || qsizetype(count) * pieceEntrySize > checked - at)
        return false;
    for (quint64 i = 0; i < count; ++i, at += pieceEntrySize) {
        const PartRecord::Piece piece{qint64(numberAt(bytes, at, 4)), numberAt(bytes, at + 4, 8)};
        if (piece.length <= 0 || piece.length > PartFile::pieceSize)
            return false;
        pieces.push_back(piece);
    }
    return true;
}

} // namespace

qint64 PartRecord::Span::end() const
{
    return start + durable + lengthOf(pieces);
}

qint64 PartRecord::end() const
{
    return durable + lengthOf(pieces);
}

qint64 PartRecord::held() const
{
    qint64 held = end();
    for (const Span &span : later)
        held += span.end() - span.start;
    return held;
}

QByteArray PartRecord::encoded() const
{
    std::size_t pieceCount = pieces.size();
    for (const Span &span : later)
        pieceCount += span.pieces.size();
    QByteArray bytes;
    bytes.reserve(encodedSize(later.size() + 1, pieceCount));
    bytes.append(later.empty() ? recordTag : runsTag, tagSize);
    appendNumber(bytes, quint64(durable), 8);
    appendPieces(bytes, pieces);
    if (!later.empty()) {
        appendNumber(bytes, quint64(later.size()), 4);
        for (const Span &span : later) {
            appendNumber(bytes, quint64(span.start), 8);
            appendNumber(bytes, quint64(span.durable), 8);
            appendPieces(bytes, span.pieces);
        }
    }
    appendNumber(bytes, XXH3_64bits(bytes.constData(), size_t(bytes.size())), checkSize);
    return bytes;
}

std::optional<PartRecord> PartRecord::decode(const QByteArray &bytes)
{
    const bool runs = bytes.startsWith(QByteArrayView(runsTag, tagSize));
    if (!runs && !bytes.startsWith(QByteArrayView(recordTag, tagSize)))
        return decodeDecimal(bytes);
    if (bytes.size() < headSize + checkSize)
        return std::nullopt;
    // Where the check lies follows from the counts, each of which is bounded before it is used.
    const qsizetype checked = std::min(bytes.size(), mostRecordBytes) - checkSize;
    PartRecord record;
    record.durable = qint64(numberAt(bytes, tagSize, 8));
    qsizetype at = tagSize + 8;
    if (record.durable < 0 || !readPieces(bytes, at, checked, record.pieces))
        return std::nullopt;
    if (runs) {
        if (checked - at < 4)
            return std::nullopt;
        const quint64 count = numberAt(bytes, at, 4);
        at += 4;
        if (count == 0 || count >= quint64(PartFile::maxRuns))
            return std::nullopt;
        qint64 previousEnd = record.end();
        for (quint64 i = 0; i < count; ++i) {
            if (checked - at < 16)
                return std::nullopt;
            Span span;
            span.start = qint64(numberAt(bytes, at, 8));
            span.durable = qint64(numberAt(bytes, at + 8, 8));
            at += 16;
            if (span.start < previousEnd || span.durable < 0 || span.durable > (qint64(1) << 62) ||
                span.start > (qint64(1) << 62) || !readPieces(bytes, at, checked, span.pieces))
                return std::nullopt;
            previousEnd = span.end();
            record.later.push_back(std::move(span));
        }
    }
    if (bytes.size() < at + checkSize ||
        numberAt(bytes, at, checkSize) != XXH3_64bits(bytes.constData(), size_t(at)))
        return std::nullopt;
    return record;
}

quint64 PartRecord::checksum(const char *data, qint64 size)
{
    return XXH3_64bits(data, size_t(size));
}

// ---- PartFile ----

struct PartFile::PieceHash {
    XXH3_state_t state;
};

qint64 PartFile::Run::recordedEnd() const
{
    return start + durable + lengthOf(pieces);
}

PartFile::PartFile() = default;

PartFile::~PartFile()
{
    close();
}

void PartFile::close()
{
    // A crash after this close keeps the last pieces too.
    if (isOpen()) {
        bool ended = false;
        for (Run &run : m_runs) {
            if (run.pieceLength > 0 && !m_recordFull && recordHasRoom(run)) {
                run.pieces.push_back({run.pieceLength, XXH3_64bits_digest(&run.hash->state)});
                startPiece(run);
                ended = true;
            }
        }
        if (ended)
            storeRecord();
    }
    closeFile();
}

std::vector<PartFile::Range> PartFile::ranges() const
{
    std::vector<Range> ranges;
    for (const Run &run : m_runs) {
        if (run.length == 0)
            continue;
        if (!ranges.empty() && ranges.back().end() == run.start)
            ranges.back().length += run.length;
        else
            ranges.push_back({run.start, run.length});
    }
    return ranges;
}

qint64 PartFile::durableSize() const
{
    qint64 durable = 0;
    for (const Run &run : m_runs)
        durable += run.durable;
    return durable;
}

PartRecord PartFile::currentRecord() const
{
    PartRecord record;
    for (const Run &run : m_runs) {
        if (run.start == 0) {
            record.durable = run.durable;
            record.pieces = run.pieces;
        } else if (run.durable > 0 || !run.pieces.empty()) {
            record.later.push_back({run.start, run.durable, run.pieces});
        }
    }
    return record;
}

void PartFile::storeRecord()
{
    if (m_keepsRecord)
        m_recordStored = storeRecordBytes(currentRecord().encoded());
}

void PartFile::dropRecord()
{
    m_keepsRecord = false;
    removeRecord();
}

void PartFile::startPiece(Run &run)
{
    if (!run.hash)
        run.hash = std::make_unique<PieceHash>();
    run.pieceLength = 0;
    XXH3_64bits_reset(&run.hash->state);
}

bool PartFile::recordHasRoom(const Run &grown) const
{
    std::size_t pieces = 0;
    std::size_t runs = 0;
    for (const Run &run : m_runs) {
        pieces += run.pieces.size();
        if (run.start == 0 || run.durable > 0 || !run.pieces.empty() || &run == &grown)
            ++runs;
    }
    // One more piece, of a run that may not be in the record yet.
    return pieces < std::size_t(maxPieces) && encodedSize(runs, pieces + 1) <= mostRecordBytes;
}

void PartFile::noteWritten(Run &run, const char *data, qint64 size)
{
    // Once the record is full, what follows is proven by the next flush alone.
    while (size > 0 && !m_recordFull) {
        const qint64 taken = std::min(size, pieceSize - run.pieceLength);
        XXH3_64bits_update(&run.hash->state, data, size_t(taken));
        run.pieceLength += taken;
        data += taken;
        size -= taken;
        if (run.pieceLength == pieceSize)
            endPiece(run);
    }
}

void PartFile::endPiece(Run &run)
{
    if (run.pieceLength == 0 || m_recordFull)
        return;
    if (!recordHasRoom(run)) {
        m_recordFull = true;
        for (Run &each : m_runs)
            startPiece(each);
        return;
    }
    // Not flushed: a record that reaches the disk before the piece's bytes proves nothing they
    // do not match, and one that reaches it late proves less than is there.
    run.pieces.push_back({run.pieceLength, XXH3_64bits_digest(&run.hash->state)});
    storeRecord();
    startPiece(run);
}

PartFile::Run &PartFile::runAt(qint64 offset, qint64 size)
{
    // The run that ends at the offset grows; otherwise a new one begins in the gap there.
    auto next =
        std::find_if(m_runs.begin(), m_runs.end(), [&](const Run &run) { return run.start > offset; });
    if (next != m_runs.begin()) {
        Run &before = *std::prev(next);
        if (before.end() > offset)
            throw std::logic_error("a write into bytes the file holds");
        if (next != m_runs.end() && offset + size > next->start)
            throw std::logic_error("a write beyond the gap it begins in");
        if (before.end() == offset && (before.length > 0 || before.start == 0))
            return before;
    }
    if (next != m_runs.end() && offset + size > next->start)
        throw std::logic_error("a write beyond the gap it begins in");
    if (m_runs.size() >= std::size_t(maxRuns))
        throw std::logic_error("a write that begins one run too many");
    Run run;
    run.start = offset;
    startPiece(run);
    return *m_runs.insert(next, std::move(run));
}

std::vector<PartRecord::Piece> PartFile::provenPieces(const std::vector<PartRecord::Piece> &pieces,
                                                      qint64 from, qint64 length) const
{
    std::vector<PartRecord::Piece> proven;
    std::vector<char> buffer(std::size_t(std::min<qint64>(pieceSize, 1024 * 1024)));
    XXH3_state_t state;
    qint64 at = from;
    for (const PartRecord::Piece &piece : pieces) {
        if (piece.length > length - at)
            break; // a length recorded, its bytes never there
        XXH3_64bits_reset(&state);
        qint64 left = piece.length;
        while (left > 0) {
            const qint64 read = readAt(at + piece.length - left, buffer.data(),
                                       std::min<qint64>(left, qint64(buffer.size())));
            if (read <= 0)
                return proven;
            XXH3_64bits_update(&state, buffer.data(), size_t(read));
            left -= read;
        }
        if (XXH3_64bits_digest(&state) != piece.checksum)
            break;
        proven.push_back(piece);
        at += piece.length;
    }
    return proven;
}

void PartFile::takeRecord(const PartRecord &record)
{
    m_runs.clear();
    Run first;
    first.durable = record.durable;
    first.pieces = record.pieces;
    first.length = record.end();
    startPiece(first);
    m_runs.push_back(std::move(first));
    for (const PartRecord::Span &span : record.later) {
        Run run;
        run.start = span.start;
        run.durable = span.durable;
        run.pieces = span.pieces;
        run.length = span.end() - span.start;
        startPiece(run);
        m_runs.push_back(std::move(run));
    }
    m_size = 0;
    for (const Run &run : m_runs)
        m_size += run.length;
}

void PartFile::takeDurableLength(qint64 length, bool created)
{
    m_keepsRecord = true;
    m_recordFull = false;
    m_recordStored = false;
    m_sparse = false;
    m_fileLength = length;
    bool stored = false;
    if (created) {
        // Recorded before the first byte is written: a journal keeps the order of the file's
        // changes, so no length the file reaches can survive a power cut without this record.
        takeRecord(PartRecord{});
        storeRecord();
        stored = true;
    } else if (const std::optional<QByteArray> bytes = loadRecordBytes(); !bytes) {
        // An older version's file, or a file system without records.
        takeRecord(PartRecord{length, {}, {}});
    } else {
        const std::optional<PartRecord> recorded = PartRecord::decode(*bytes);
        PartRecord kept;
        if (recorded) {
            // Each run keeps what the file still reaches of its durable bytes, then its pieces
            // that still match; a run of nothing is dropped.
            kept.durable = std::min(recorded->durable, length);
            if (recorded->durable <= length)
                kept.pieces = provenPieces(recorded->pieces, recorded->durable, length);
            for (const PartRecord::Span &span : recorded->later) {
                PartRecord::Span held{
                    span.start, std::clamp<qint64>(length - span.start, 0, span.durable), {}};
                if (span.start + span.durable <= length)
                    held.pieces = provenPieces(span.pieces, span.start + span.durable, length);
                if (held.end() > held.start)
                    kept.later.push_back(std::move(held));
            }
        } // else torn or spoilt: nothing of the file is known to be there
        takeRecord(kept);
        if (!recorded || kept != *recorded) {
            storeRecord(); // before the cut: the record never says more than the file holds
            stored = true;
        }
        const qint64 last = m_runs.back().end();
        if (last < length) {
            cutTo(last);
            m_fileLength = last;
        }
    }
    if (!stored)
        storeRecord(); // whether this file system keeps it
    m_writtenBack = m_size;
    m_flushedAt = std::chrono::steady_clock::now();
}

void PartFile::write(const char *data, qint64 size)
{
    writeAt(m_runs.empty() ? 0 : m_runs.front().end(), data, size);
}

void PartFile::writeAt(qint64 offset, const char *data, qint64 size)
{
    if (size <= 0)
        return;
    if (m_runs.empty())
        takeRecord(PartRecord{});
    if (offset < 0)
        throw std::logic_error("a write before the file's start");
    Run *run = &runAt(offset, size);
    if (offset > m_fileLength && !m_sparse) {
        setSparse(); // a gap is not filled with zeros by the system
        m_sparse = true;
    }
    while (size > 0) {
        // A piece's record is stored before anything after it is written, so a crash in between
        // loses no more than a piece.
        const qint64 written = writeSome(offset, data, std::min(size, pieceSize - run->pieceLength));
        m_size += written;
        run->length += written;
        offset += written;
        m_fileLength = std::max(m_fileLength, offset);
        noteWritten(*run, data, written);
        data += written;
        size -= written;
    }
}

bool PartFile::flushDue(const FlushPolicy &policy, std::chrono::steady_clock::time_point now) const
{
    const qint64 durable = durableSize();
    return m_size > durable &&
           (m_size - durable >= policy.bytes || now - m_flushedAt >= policy.interval || m_recordFull);
}

void PartFile::markAllDurable()
{
    std::vector<Run> runs;
    for (Run &run : m_runs) {
        run.durable = run.length;
        run.pieces.clear();
        if (!runs.empty() && runs.back().end() == run.start) {
            runs.back().length += run.length;
            runs.back().durable = runs.back().length;
            continue;
        }
        if (run.length == 0 && run.start != 0)
            continue;
        runs.push_back(std::move(run));
    }
    m_runs = std::move(runs);
    for (Run &run : m_runs)
        startPiece(run);
}

void PartFile::flush()
{
    flushData();
    markAllDurable();
    m_recordFull = false;
    storeRecord();
    m_flushedAt = std::chrono::steady_clock::now();
}

void PartFile::cutBackToDurable()
{
    if (!isOpen() || m_size == durableSize())
        return;
    // The pieces are forgotten first: the record never says more than the file holds.
    std::vector<Run> runs;
    for (Run &run : m_runs) {
        run.length = run.durable;
        run.pieces.clear();
        if (run.length == 0 && run.start != 0)
            continue;
        startPiece(run);
        runs.push_back(std::move(run));
    }
    m_runs = std::move(runs);
    m_size = durableSize();
    m_recordFull = false;
    storeRecord();
    try {
        const qint64 last = m_runs.back().end();
        cutTo(last);
        m_fileLength = last;
        m_writtenBack = std::min(m_writtenBack, m_size);
    } catch (const FileFailure &) {
        // The record says where the next attempt resumes, and it cuts the file back then.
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
