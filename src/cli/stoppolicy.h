#pragma once

#include "errors.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace quarlo::cli {

// Ends whatever the run was waiting for once the user has asked it to stop.
class Interrupted : public Failure
{
public:
    Interrupted() : Failure(QStringLiteral("已中断")) {}
};

// A stop asked for with Ctrl-C, SIGTERM or SIGHUP. The first request counts; its exit code is the
// run's, unless every file asked for had been saved before it came: then nothing was left to stop
// and the run ends as it would have without it.
class StopPolicy : public QObject
{
    Q_OBJECT

public:
    // Records the request; false for every request after the first.
    bool request(int exitCode, bool everyFileSaved);
    // Wakes whoever waits for a stop (stopRequested), once the requester has closed what the stop
    // ends: what wakes then finds it closed.
    void announce() { Q_EMIT stopRequested(); }
    bool requested() const { return m_requested; }
    // Requested in time to change how the run ends.
    bool endsTheRun() const { return m_requested && !m_everyFileSaved; }
    int exitCode() const { return m_exitCode; }
    // Throws Interrupted once requested.
    void check() const;

Q_SIGNALS:
    void stopRequested();

private:
    bool m_requested = false;
    bool m_everyFileSaved = false;
    int m_exitCode = 0;
};

// What a stopped run says, and the command that picks its work up again.
struct StopReport {
    QString message;
    std::optional<QString> resume;
};

// paused: downloads were under way, each kept in its .part; else, with resume, a get whose task the
// service goes on extracting; taskReady: that task had become ready. resume: the command that
// finishes the work, when there is one.
StopReport stopReport(bool paused, bool taskReady, std::optional<QString> resume);

// A download of the task (and of the files named, when a hand-off named one) into the same folder,
// quoted for the user's shell and without the card.
QString resumeCommand(const QString &tid, const QStringList &fids, const QString &folder);

} // namespace quarlo::cli
