#pragma once

#include "quarlo_core_export.h"

#include <QJsonObject>
#include <QString>
#include <memory>

namespace quarlo {

class DownloadJob;
class FileEntry;

// Where downloads land on disk. Every program on this core uses these rules, so a ".part" left by
// one resumes in another.

// The user's Documents folder; throws FileFailure when the system has none.
QUARLO_CORE_EXPORT QString documentsFolder();

// The default save folder inside a Documents folder: <documents>/Quarlo下载 with the platform's
// separators throughout (not created here).
QUARLO_CORE_EXPORT QString defaultSaveFolder(const QString &documents);

// "<tid>-<fid>" in which every UTF-16 unit but ASCII letters, digits, "_" and "-" becomes "_".
QUARLO_CORE_EXPORT QString jobFolderName(const QString &tid, const QString &fid);

// The temporary file of a target: the target's path followed by ".part".
QUARLO_CORE_EXPORT QString partFilePath(const QString &targetFile);

// The job of one file entry of task tid saved under saveFolder:
// <saveFolder>/<tid>-<fid>/<local name>, the local name being the entry's safe `name` ("file"
// without one). Throws ApiFailure when the entry's `size` is not a number.
std::unique_ptr<DownloadJob> downloadJobFor(const QString &saveFolder, const QString &tid,
                                            const FileEntry &file);
std::unique_ptr<DownloadJob> downloadJobFor(const QString &saveFolder, const QString &tid,
                                            const QJsonObject &file);

} // namespace quarlo
