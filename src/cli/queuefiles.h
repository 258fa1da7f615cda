#pragma once

#include "api/taskrecords.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace quarlo {
class DownloadQueue;
class ServiceSession;
} // namespace quarlo

namespace quarlo::cli {

struct CliEnvironment;

struct QueuedFiles {
    DownloadQueue *queue = nullptr;
    std::optional<QString> refused; // why an entry was refused; the entries after it were not queued
};

// Builds the session's download queue and queues the files of task tid for the folder: the one
// place of the command line that does either. The queue looks links up and reports telemetry through
// the session's client, and calls onChange at each change. Files saved by an earlier run count as
// done: run again, the same command finishes the job. closed (the run was stopped meanwhile) closes
// the queue before anything is queued. As a hand-off does, the entries before a refused one stay
// queued and the rest are not queued.
QueuedFiles queueFiles(ServiceSession &session, const CliEnvironment &environment,
                       std::function<void()> onChange, const QString &folder, const QString &tid,
                       const QList<FileEntry> &files, bool closed);

} // namespace quarlo::cli
