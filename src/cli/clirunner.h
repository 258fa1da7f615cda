#pragma once

#include "api/netdiskapi.h"
#include "cliarguments.h"
#include "download/downloadqueue.h"
#include "downloadprogress.h"
#include "settings.h"
#include "terminalwriter.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

class QIODevice;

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

// Runs one command line: logs in once, does the command and shuts the session down (queue
// closed, waiting telemetry sent, client closed) in that order.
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

    DownloadQueue *queue() const { return m_queue.get(); }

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
    // Follows m_task until it is ready or stopped, printing each attempt as it changes.
    QCoro::Task<> followTask();
    QCoro::Task<QJsonArray> listFiles(QString tid);
    // Downloads m_selected of task m_tid into the save folder.
    QCoro::Task<int> downloadSelected();
    QCoro::Task<> shutdown();

    void printAttempts();
    void printFiles(const QJsonArray &files);
    void out(const QString &line);
    void err(const QString &line);
    QString saveFolder() const;

    CliEnvironment m_environment;
    QIODevice *m_output;
    QIODevice *m_errors;
    TerminalWriter m_writer;
    CliOptions m_options;
    std::unique_ptr<NetdiskApi> m_api;
    std::unique_ptr<DownloadQueue> m_queue;
    std::unique_ptr<DownloadProgress> m_progress;
    QJsonObject m_task;
    QStringList m_printedAttempts;
    QString m_tid;
    QJsonArray m_selected;
    bool m_interrupted = false;
};

} // namespace quarlo::cli
