#pragma once

#include "api/taskfeedback.h"
#include "api/taskrecords.h"

#include <QList>
#include <QString>
#include <optional>

namespace quarlo {
class DownloadJob;
} // namespace quarlo

namespace quarlo::cli {

struct JobTally;

// One extraction attempt that is new or reads otherwise than when it was last shown.
struct AttemptReport {
    qsizetype number = 0; // from 1, oldest first
    AttemptRow row;
    QString lineLabel; // the attempt's line as extractionLine names it
    QString text;      // the attempt in one line for people, in its true text
};

// What became of one job of a download: it was added (in whatever state it is), it changed
// state, or it only moved on (bytes, speed, phase, error). The job outlives whoever is told.
class JobEvents
{
public:
    virtual ~JobEvents() = default;
    virtual void jobAdded(const DownloadJob &job) = 0;
    virtual void jobStateChanged(const DownloadJob &job) = 0;
    virtual void jobProgressed(const DownloadJob &job) = 0;
};

// Everything a run shows, in the words of one format: text for people (TextOutput) or JSON lines
// for programs (JsonLinesOutput). The commands say what happened; the format decides what of it is
// printed and how. Failures, warnings and log lines go to the standard error in every format.
class CliOutput : public JobEvents
{
public:
    // A line for people on the standard error, whatever the format.
    virtual void error(const QString &line) = 0;
    // A step worth telling people (the save folder, the files a hand-off takes); -q and --json
    // leave it out.
    virtual void notice(const QString &line) = 0;

    // The task id, as soon as the service gives it.
    virtual void taskKnown(const QString &tid) = 0;
    virtual void attemptChanged(const AttemptReport &attempt) = 0;
    // The followed task stopped without becoming ready; message says why. The lines for people
    // have been printed as errors already.
    virtual void extractionStopped(const TaskRecord &task, const FeedbackDisplay &display,
                                   const QString &message) = 0;
    // The followed task is ready with these files; downloadFollows when get goes on to fetch them.
    virtual void extractionReady(const TaskRecord &task, const FeedbackDisplay &display,
                                 const QList<FileEntry> &files, bool downloadFollows) = 0;
    // The files of a task, which is what the files command is run for.
    virtual void fileList(const QList<FileEntry> &files) = 0;
    virtual void history(const QList<HistoryEntry> &entries) = 0;
    virtual void card(const CardInfo &card) = 0;

    // The chosen files of task tid are about to be queued for the folder.
    virtual void downloadStarting(const QString &tid, const QString &folder,
                                  const QList<FileEntry> &files) = 0;
    // Then the jobs come one by one (JobEvents), until no job will move any more: the live
    // report ends, its last frame staying. Later calls change nothing.
    virtual void jobsFinished() = 0;
    // What the download of task tid came to.
    virtual void downloadEnded(const QString &tid, const JobTally &tally) = 0;

    // The run ends with this exit code: error says why when it did not end well (its lines for
    // people have been printed already), resume how to go on after a stop.
    virtual void runEnded(int exitCode, const std::optional<QString> &error,
                          const std::optional<QString> &resume) = 0;
};

} // namespace quarlo::cli
