#pragma once

#include "api/taskrecords.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace quarlo {
class DownloadJob;
class DownloadQueue;
class ServiceSession;
} // namespace quarlo

namespace quarlo::cli {

struct CliEnvironment;

struct QueueOutcome {
    DownloadQueue *queue = nullptr;
    std::optional<QString> refused; // why an entry was refused; the entries after it were not queued
};

// Opens the session's download queue and hands it the files of task tid for the folder, by the
// session's one rule. The queue tells jobChanged of each job that changed. Files saved by an
// earlier run count as done: run again, the same command finishes the job. closed (the run was
// stopped meanwhile) closes the queue before anything is queued. As a hand-off does, the entries
// before a refused one stay queued and the rest are not queued. rateLimit: bytes per second for
// all the transfers together, 0 for no limit; connections: how many a large file may take.
QueueOutcome queueFiles(ServiceSession &session, const CliEnvironment &environment,
                        std::function<void(const DownloadJob &)> jobChanged, const QString &folder,
                        const QString &tid, const QList<FileEntry> &files, bool closed, qint64 rateLimit = 0,
                        int connections = 1);

} // namespace quarlo::cli
