/*
 * Derives a job's folder and file paths from the save folder, the task id and the file entry. The
 * target path is built first and the temporary path from it. The paths carry no counter or time,
 * so the same input leads back to the same files.
 */
#include "savelayout.h"

#include "api/taskrecords.h"
#include "download/disk/safefilename.h"
#include "downloadjob.h"
#include "errors.h"

#include <QDir>
#include <QStandardPaths>

namespace quarlo {

QString documentsFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        throw FileFailure(QStringLiteral("系统未提供文档目录"));
    return folder;
}

QString defaultSaveFolder(const QString &documents)
{
    // The platform's lookup answers with "/" everywhere, Windows included.
    return QDir::toNativeSeparators(QDir::cleanPath(documents + QStringLiteral("/Quarlo下载")));
}

// Units are replaced in place, so the length stays and no path separator survives: "12/3" and
// "a.b" give "12_3-a_b". A character stored as a surrogate pair becomes two underscores.
QString jobFolderName(const QString &tid, const QString &fid)
{
    QString name = tid + QLatin1Char('-') + fid;
    for (QChar &unit : name) {
        const char16_t c = unit.unicode();
        const bool safe = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                          c == u'_' || c == u'-';
        if (!safe)
            unit = QLatin1Char('_');
    }
    return name;
}

QString partFilePath(const QString &targetFile)
{
    // The suffix leaves the folder unchanged, which TransferAttempt needs: it takes the folder
    // from the target alone and opens the temporary file there by name.
    return targetFile + QStringLiteral(".part");
}

std::unique_ptr<DownloadJob> downloadJobFor(const QString &saveFolder, const QString &tid,
                                            const FileEntry &file)
{
    const QString fid = file.fid();
    const QString name = localFileName(file.name().value_or(QStringLiteral("file")));
    const QString target =
        saveFolder + QDir::separator() + jobFolderName(tid, fid) + QDir::separator() + name;
    const qint64 size = file.sizeBytes();
    return std::make_unique<DownloadJob>(tid, fid, name, size, partFilePath(target), target);
}

std::unique_ptr<DownloadJob> downloadJobFor(const QString &saveFolder, const QString &tid,
                                            const QJsonObject &file)
{
    return downloadJobFor(saveFolder, tid, FileEntry(file));
}

} // namespace quarlo
