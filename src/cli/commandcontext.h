#pragma once

#include "api/taskrecords.h"
#include "cliarguments.h"
#include "errors.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace quarlo {
class DownloadJob;
class ServiceSession;
class TaskFollower;
} // namespace quarlo

namespace quarlo::cli {

class CliOutput;
class StopPolicy;
struct CliEnvironment;

// Input that is refused before anything is sent: a usage error of the command line.
class InputError : public Failure
{
public:
    using Failure::Failure;
};

// The text of the failure being handled, as this program words it: the core's malformed-input
// failures carry an English prefix for the desktop program's notice line, which a person at the
// command line has no use for.
QString failureText();

// What the run has chosen to work on, for its end: the exit code, the summary, the command that
// resumes it.
struct RunChoice {
    QString tid;               // the task, once known
    QList<FileEntry> selected; // the files to download, once chosen
    QStringList resumeFids;    // the files a resuming command names (a hand-off's one file)
    // Why the run ended with exit 1 when no failure was thrown (a task that did not become ready,
    // a file entry the queue refused).
    std::optional<QString> endError;
};

// What the commands of one run share: the options, the session with its task follower, the
// output and the stop, and the use cases built on them (log in, wait for the task to settle,
// download the chosen files).
class CommandContext
{
public:
    // queueChanged is the download queue's change callback.
    CommandContext(const CliOptions &options, const CliEnvironment &environment, ServiceSession &session,
                   TaskFollower &follower, CliOutput &output, StopPolicy &stop,
                   std::function<void(const DownloadJob &)> jobChanged);

    const CliOptions &options() const { return m_options; }
    const CliEnvironment &environment() const { return m_environment; }
    ServiceSession &session() const { return m_session; }
    TaskFollower &follower() const { return m_follower; }
    CliOutput &output() const { return m_output; }
    StopPolicy &stop() const { return m_stop; }
    RunChoice &choice() { return m_choice; }
    const RunChoice &choice() const { return m_choice; }

    // Logs in with the run's card, which it holds to the end.
    QCoro::Task<CardInfo> login();
    // Waits until the followed task is ready or stopped.
    QCoro::Task<> untilSettled();
    // The folder the files go to: -o, else the default one in Documents.
    QString saveFolder() const;
    // Downloads the files of task tid into the save folder and tells how it went; the exit code.
    QCoro::Task<int> download(QString tid, QList<FileEntry> files);

private:
    const CliOptions &m_options;
    const CliEnvironment &m_environment;
    ServiceSession &m_session;
    TaskFollower &m_follower;
    CliOutput &m_output;
    StopPolicy &m_stop;
    std::function<void(const DownloadJob &)> m_jobChanged;
    RunChoice m_choice;
};

} // namespace quarlo::cli
