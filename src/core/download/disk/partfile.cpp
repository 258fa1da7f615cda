#include "partfile.h"

#include "partfile_p.h"

#include <QStringList>
#include <algorithm>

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
