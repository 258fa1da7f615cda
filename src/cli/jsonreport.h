#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>

class QIODevice;

namespace quarlo {
class DownloadJob;
class DownloadQueue;
} // namespace quarlo

namespace quarlo::cli {

// The output of --json: one JSON object per line (JSON Lines) on the standard output, each with an
// "event" member that names its kind. Text from outside keeps its true characters, escaped as
// JSON by jsonLine, so that a program reading the lines gets the service's own names and messages
// while a terminal showing them gets nothing it would act on.
//
// During a download it follows the queue as DownloadProgress does for people: a "start" line for
// each file when the queue has it, a "progress" line for each file being fetched every period, and
// an "end" line when the file ends, or at finish() for one the run leaves unfinished. Each file
// thus has exactly one start line and one end line, in that order.
class JsonReport
{
public:
    // withProgress false (-q) leaves the progress lines out; everything else is written.
    JsonReport(QIODevice *output, std::chrono::milliseconds progressPeriod, bool withProgress);

    void write(const QJsonObject &event);

    // Follows the queue from now on; call changed() from the queue's change callback. names holds
    // the service's own name of each file by its fid, null where it gave none (the job has the
    // name made safe for the disk).
    void watch(const DownloadQueue *queue, QHash<QString, QJsonValue> names);
    void changed();
    // Writes the end line of each file that has none yet, with the state it was left in, and stops.
    void finish();

private:
    void reportRunning();
    QJsonObject fileEvent(const QString &kind, const DownloadJob &job) const;
    void writeEnd(const DownloadJob &job);

    QIODevice *m_output;
    bool m_withProgress;
    QTimer m_timer;
    const DownloadQueue *m_queue = nullptr;
    QHash<QString, QJsonValue> m_names;
    QSet<const DownloadJob *> m_started;
    QSet<const DownloadJob *> m_ended;
    bool m_finished = false;
};

// {"event": kind}, to which the caller adds the members of that kind.
QJsonObject jsonEvent(const QString &kind);

// What the end line of a job says besides its state: its failure (jobFailureText), or the words
// the download rows show for its state.
QString jobEndMessage(const DownloadJob &job);

} // namespace quarlo::cli
