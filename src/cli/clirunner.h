#pragma once

#include "api/netdiskapi.h"
#include "api/taskrecords.h"
#include "cliarguments.h"
#include "download/jobs/downloadqueue.h"
#include "downloadprogress.h"
#include "jsonreport.h"
#include "settings.h"
#include "terminalwriter.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

class QIODevice;

namespace quarlo {
class ServiceSession;
class TaskFollower;
} // namespace quarlo

namespace quarlo::cli {

// What a run needs from outside; tests point it at loopback and shorten the durations.
struct CliEnvironment {
    NetworkSettings network = NetworkSettings::fromBuild();
    ApiTimings apiTimings;
    DownloadTimings downloadTimings;
    std::chrono::milliseconds pollPeriod{2000};
    DownloadProgress::Timing progressTiming;
    std::chrono::milliseconds jsonProgressPeriod{2000}; // --json: a progress line per running file
    // Finds the user's Documents folder; throws a Failure when there is none.
    std::function<QString()> documentsFolder;
    bool terminal = false;                     // the output is a terminal: progress is redrawn in place
    std::function<ConsoleSize()> terminalSize; // its size now; none: 80 by 24
};

// Exit codes of the program. A stop by a signal ends with 128 and the signal's number.
enum ExitCode : int {
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitHangUp = 129,
    exitInterrupted = 130,
    exitTerminated = 143,
};

// Runs one command line: logs in once, does the command and shuts the session down. The rules of
// a session, of following a task and of choosing a hand-off's files are the core's; this prints
// what they report.
class CliRunner : public QObject
{
    Q_OBJECT

public:
    CliRunner(CliEnvironment environment, QIODevice *output, QIODevice *errors, QObject *parent = nullptr);
    ~CliRunner() override;

    // Completes with the exit code.
    QCoro::Task<int> run(CliOptions options);

    // Ctrl-C, SIGTERM, SIGHUP: pauses every download (each keeps its .part), stops waiting for the
    // service, and makes run() end with exitCode once the session has shut down; the first
    // request's code counts. When every file had been saved before it came, the run ends as it
    // would have without it.
    void interrupt(int exitCode = exitInterrupted);

    DownloadQueue *queue() const;

    // One log line of --verbose, on the error output (above the progress board when both share a
    // terminal), so that it never mixes with what a script reads.
    void printLog(const QString &line);

Q_SIGNALS:
    void interruptRequested();

private:
    QCoro::Task<int> runCommand();
    QCoro::Task<CardInfo> login();
    QCoro::Task<int> extractCommand();
    QCoro::Task<int> filesCommand();
    QCoro::Task<int> downloadCommand();
    QCoro::Task<int> openCommand();
    QCoro::Task<int> historyCommand();
    QCoro::Task<int> cardCommand();
    // Waits until the followed task is ready or stopped.
    QCoro::Task<> untilSettled();
    // Downloads m_selected of task m_tid into the save folder.
    QCoro::Task<int> downloadSelected();
    QCoro::Task<> shutdown();

    void printAttempts();
    void printFiles(const QList<FileEntry> &files);
    // The task id, once: as soon as the service gives it (get, extract) or the run starts on it.
    void announceTask(const QString &tid);
    // --json: the line that says why the run ended, when it did not end well.
    void writeJsonEnd(int code, const std::optional<QString> &failure,
                      const std::optional<QString> &resume = std::nullopt);
    // Progress and notices; -q and --json leave them out.
    void out(const QString &line);
    // What the command is run for (a task id, a list, the final summary): always printed, but as
    // JSON lines of its own with --json.
    void result(const QString &line);
    void err(const QString &line);
    QString saveFolder() const;

    CliEnvironment m_environment;
    QIODevice *m_output;
    QIODevice *m_errors;
    TerminalWriter m_writer;
    CliOptions m_options;
    std::unique_ptr<ServiceSession> m_session;
    std::unique_ptr<TaskFollower> m_follower;
    std::unique_ptr<DownloadProgress> m_progress;
    std::unique_ptr<JsonReport> m_json; // --json
    // --json: the summary of the downloads, written once the exit code is known.
    std::optional<QJsonObject> m_jsonSummary;
    bool m_taskAnnounced = false;
    // Why the run ended with exit 1 when no failure was thrown (a task that did not become ready,
    // a file entry the queue refused); --json writes it as the error line.
    std::optional<QString> m_endError;
    QStringList m_printedAttempts;
    QString m_tid;
    QList<FileEntry> m_selected;
    // The command that picks an interrupted get or open up again: a download of its task into the
    // same folder, quoted for the user's shell and without the card. Nothing before the task id
    // is known.
    std::optional<QString> resumeCommand() const;
    QStringList m_resumeFids;

    // The files asked for were all saved when the stop came: nothing was left to stop.
    bool everyFileSaved() const;

    bool m_interrupted = false;
    bool m_savedBeforeStop = false;
    int m_stopCode = exitInterrupted;
};

} // namespace quarlo::cli
