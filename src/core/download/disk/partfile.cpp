#include "partfile.h"

#include "partfile_p.h"

#include <QStringList>
#include <algorithm>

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
// (8). The earlier form was the durable length alone, in decimal.

namespace {

constexpr char recordTag[] = "QPR1";
constexpr qsizetype tagSize = 4;
constexpr qsizetype headSize = tagSize + 8 + 4;
constexpr qsizetype pieceEntrySize = 4 + 8;
constexpr qsizetype checkSize = 8;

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

} // namespace

qint64 PartRecord::end() const
{
    qint64 end = durable;
    for (const Piece &piece : pieces)
        end += piece.length;
    return end;
}

QByteArray PartRecord::encoded() const
{
    QByteArray bytes;
    bytes.reserve(headSize + qsizetype(pieces.size()) * pieceEntrySize + checkSize);
    bytes.append(recordTag, tagSize);
    appendNumber(bytes, quint64(durable), 8);
    appendNumber(bytes, quint64(pieces.size()), 4);
    for (const Piece &piece : pieces) {
        appendNumber(bytes, quint64(piece.length), 4);
        appendNumber(bytes, piece.checksum, 8);
    }
    appendNumber(bytes, XXH3_64bits(bytes.constData(), size_t(bytes.size())), checkSize);
    return bytes;
}

std::optional<PartRecord> PartRecord::decode(const QByteArray &bytes)
{
    if (!bytes.startsWith(QByteArrayView(recordTag, tagSize)))
        return decodeDecimal(bytes);
    if (bytes.size() < headSize + checkSize)
        return std::nullopt;
    const quint64 count = numberAt(bytes, tagSize + 8, 4);
    if (count > quint64(PartFile::maxPieces))
        return std::nullopt;
    const qsizetype checked = headSize + qsizetype(count) * pieceEntrySize;
    if (bytes.size() < checked + checkSize ||
        numberAt(bytes, checked, checkSize) != XXH3_64bits(bytes.constData(), size_t(checked)))
        return std::nullopt;
    PartRecord record;
    record.durable = qint64(numberAt(bytes, tagSize, 8));
    if (record.durable < 0)
        return std::nullopt;
    for (qsizetype at = headSize; at < checked; at += pieceEntrySize) {
        const Piece piece{qint64(numberAt(bytes, at, 4)), numberAt(bytes, at + 4, 8)};
        if (piece.length <= 0 || piece.length > PartFile::pieceSize)
            return std::nullopt;
        record.pieces.push_back(piece);
    }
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

PartFile::PartFile() : m_hash(std::make_unique<PieceHash>()) {}

PartFile::~PartFile()
{
    close();
}

void PartFile::close()
{
    // A crash after this close keeps the last piece too.
    if (isOpen() && m_pieceLength > 0)
        endPiece();
    closeFile();
}

void PartFile::storeRecord()
{
    if (m_keepsRecord)
        storeRecordBytes(m_record.encoded());
}

void PartFile::dropRecord()
{
    m_keepsRecord = false;
    removeRecord();
}

void PartFile::startPiece()
{
    m_pieceLength = 0;
    XXH3_64bits_reset(&m_hash->state);
}

void PartFile::noteWritten(const char *data, qint64 size)
{
    // Once the record is full, what follows is proven by the next flush alone.
    while (size > 0 && !m_recordFull) {
        const qint64 taken = std::min(size, pieceSize - m_pieceLength);
        XXH3_64bits_update(&m_hash->state, data, size_t(taken));
        m_pieceLength += taken;
        data += taken;
        size -= taken;
        if (m_pieceLength == pieceSize)
            endPiece();
    }
}

void PartFile::endPiece()
{
    if (m_pieceLength == 0 || m_recordFull)
        return;
    if (m_record.pieces.size() >= std::size_t(maxPieces)) {
        m_recordFull = true;
        startPiece();
        return;
    }
    // Not flushed: a record that reaches the disk before the piece's bytes proves nothing they
    // do not match, and one that reaches it late proves less than is there.
    m_record.pieces.push_back({m_pieceLength, XXH3_64bits_digest(&m_hash->state)});
    storeRecord();
    startPiece();
}

std::vector<PartRecord::Piece> PartFile::provenPieces(const PartRecord &record, qint64 from,
                                                      qint64 length) const
{
    std::vector<PartRecord::Piece> proven;
    std::vector<char> buffer(std::size_t(std::min<qint64>(pieceSize, 1024 * 1024)));
    XXH3_state_t state;
    qint64 at = from;
    for (const PartRecord::Piece &piece : record.pieces) {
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

void PartFile::takeDurableLength(qint64 length, bool created)
{
    m_size = length;
    m_record = PartRecord{};
    m_keepsRecord = true;
    m_recordFull = false;
    startPiece();
    if (created) {
        // Recorded before the first byte is written: a journal keeps the order of the file's
        // changes, so no length the file reaches can survive a power cut without this record.
        storeRecord();
    } else if (const std::optional<QByteArray> bytes = loadRecordBytes(); !bytes) {
        m_record.durable = length; // an older version's file, or a file system without records
    } else {
        const std::optional<PartRecord> recorded = PartRecord::decode(*bytes);
        PartRecord kept;
        if (recorded) {
            kept.durable = std::min(recorded->durable, length);
            if (recorded->durable <= length)
                kept.pieces = provenPieces(*recorded, recorded->durable, length);
        } // else torn or spoilt: nothing of the file is known to be there
        m_record = kept;
        m_size = kept.end();
        if (!recorded || kept != *recorded)
            storeRecord(); // before the cut: the record never says more than the file holds
        if (m_size < length)
            cutTo(m_size);
    }
    m_durable = m_record.durable;
    m_writtenBack = m_size;
    m_flushedAt = std::chrono::steady_clock::now();
}

bool PartFile::flushDue(const FlushPolicy &policy, std::chrono::steady_clock::time_point now) const
{
    return m_size > m_durable &&
           (m_size - m_durable >= policy.bytes || now - m_flushedAt >= policy.interval || m_recordFull);
}

void PartFile::flush()
{
    flushData();
    m_record = PartRecord{m_size, {}};
    m_recordFull = false;
    startPiece();
    storeRecord();
    m_durable = m_size;
    m_flushedAt = std::chrono::steady_clock::now();
}

void PartFile::cutBackToDurable()
{
    if (!isOpen() || m_size == m_durable)
        return;
    // The pieces are forgotten first: the record never says more than the file holds.
    m_record = PartRecord{m_durable, {}};
    m_recordFull = false;
    startPiece();
    storeRecord();
    try {
        cutTo(m_durable);
        m_size = m_durable;
        m_writtenBack = std::min(m_writtenBack, m_durable);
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
