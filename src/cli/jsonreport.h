#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>

class QIODevice;

namespace quarlo {
class DownloadJob;
} // namespace quarlo

namespace quarlo::cli {

// The lines of --json: one JSON object per line (JSON Lines) on the standard output, each with an
// "event" member that names its kind, the kind first. Text from outside keeps its true
// characters, escaped as JSON by jsonLine, so that a program reading the lines gets the service's
// own names and messages while a terminal showing them gets nothing it would act on.
class JsonLineWriter
{
public:
    explicit JsonLineWriter(QIODevice *output) : m_output(output) {}
    void write(const QJsonObject &event);

private:
    QIODevice *m_output;
};

// The file lines of a download, as DownloadProgress reports the jobs for people: a "start" line for
// each file when the queue has it, a "progress" line for each file being fetched every period, and
// an "end" line when the file ends, or at finish() for one the run leaves unfinished. Each file
// thus has exactly one start line and one end line, in that order.
class JsonReport
{
public:
    // names holds the service's own name of each file by its fid, null where it gave none (the
    // job has the name made safe for the disk). withProgress false (-q) leaves the progress lines
    // out. The progress lines start at once; the jobs come as they are added.
    JsonReport(JsonLineWriter &writer, QHash<QString, QJsonValue> names,
               std::chrono::milliseconds progressPeriod, bool withProgress);

    // The job must outlive the report (the queue keeps its jobs to the end).
    void jobAdded(const DownloadJob &job);
    void jobStateChanged(const DownloadJob &job);
    // Writes the end line of each file that has none yet, with the state it was left in, and stops.
    void finish();

private:
    void reportRunning();
    QJsonObject fileEvent(const QString &kind, const DownloadJob &job) const;
    void writeEnd(const DownloadJob &job);

    JsonLineWriter &m_writer;
    QHash<QString, QJsonValue> m_names;
    QTimer m_timer;
    QList<const DownloadJob *> m_jobs;
    QSet<const DownloadJob *> m_ended;
    bool m_finished = false;
};

// {"event": kind}, to which the caller adds the members of that kind.
QJsonObject jsonEvent(const QString &kind);

// What the end line of a job says besides its state: its failure (jobFailureText), or the words
// the download rows show for its state.
QString jobEndMessage(const DownloadJob &job);

} // namespace quarlo::cli
