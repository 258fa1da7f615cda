#pragma once

#include "api/netdiskapi.h"
#include "api/taskrecords.h"
#include "cliarguments.h"
#include "download/downloadqueue.h"
#include "downloadprogress.h"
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
    // Finds the user's Documents folder; throws a Failure when there is none.
    std::function<QString()> documentsFolder;
    bool terminal = false;                     // the output is a terminal: progress is redrawn in place
    std::function<ConsoleSize()> terminalSize; // its size now; none: 80 by 24
};

// Exit codes of the program.
enum ExitCode : int { exitSuccess = 0, exitFailure = 1, exitUsage = 2, exitInterrupted = 130 };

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

    // Ctrl-C: pauses every download (each keeps its .part), stops waiting for the service, and
    // makes run() end with exitInterrupted once the session has shut down.
    void interrupt();

    DownloadQueue *queue() const;

    // One log line of --verbose, on the error output (above the progress board when both share a
    // terminal), so that it never mixes with what a script reads.
    void printLog(const QString &line);

Q_SIGNALS:
    void interruptRequested();

private:
    QCoro::Task<int> runCommand();
    QCoro::Task<> login();
    QCoro::Task<int> extractCommand();
    QCoro::Task<int> filesCommand();
    QCoro::Task<int> downloadCommand();
    QCoro::Task<int> openCommand();
    QCoro::Task<int> historyCommand();
    // Waits until the followed task is ready or stopped.
    QCoro::Task<> untilSettled();
    // Downloads m_selected of task m_tid into the save folder.
    QCoro::Task<int> downloadSelected();
    QCoro::Task<> shutdown();

    void printAttempts();
    void printFiles(const QList<FileEntry> &files);
    // Progress and notices; -q leaves them out.
    void out(const QString &line);
    // What the command is run for (a task id, a list, the final summary): always printed.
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
    QStringList m_printedAttempts;
    QString m_tid;
    QList<FileEntry> m_selected;
    bool m_interrupted = false;
};

} // namespace quarlo::cli
