/*
 * Fixes a job's identity at construction, random run id included, and names its states for the
 * queue's telemetry and log.
 */
#include "downloadjob.h"

#include <QRandomGenerator>
#include <array>

namespace quarlo {

QString stateName(DownloadState state)
{
    switch (state) {
    case DownloadState::waiting:
        return QStringLiteral("waiting");
    case DownloadState::downloading:
        return QStringLiteral("downloading");
    case DownloadState::paused:
        return QStringLiteral("paused");
    case DownloadState::failed:
        return QStringLiteral("failed");
    case DownloadState::done:
        return QStringLiteral("done");
    case DownloadState::cancelled:
        return QStringLiteral("cancelled");
    }
    // Without a default case the compiler can warn about an unnamed new state; a value outside the
    // enum is undefined behaviour here.
    Q_UNREACHABLE();
}

namespace {

QString newRunId()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    // 4 words of 4 bytes give 16 bytes, so 32 hex digits.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words.data()), sizeof(words)).toHex());
}

} // namespace

// The run id is drawn once per job, so retries and resumes report under the same one.
DownloadJob::DownloadJob(QString tid, QString fid, QString name, qint64 size, QString partFile,
                         QString targetFile)
    : tid(std::move(tid)), fid(std::move(fid)), name(std::move(name)), size(size),
      partFile(std::move(partFile)), targetFile(std::move(targetFile)), runId(newRunId())
{
}

} // namespace quarlo
