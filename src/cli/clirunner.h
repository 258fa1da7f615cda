#pragma once

#include "cliarguments.h"
#include "clienvironment.h"
#include "stoppolicy.h"
#include "terminalwriter.h"

#include <QCoroTask>
#include <QObject>
#include <memory>
#include <optional>

class QIODevice;

namespace quarlo {
class DownloadQueue;
class ServiceSession;
class TaskFollower;
} // namespace quarlo

namespace quarlo::cli {

class CliOutput;
class CommandContext;
class QueueJobFeed;

// Runs one command line: logs in once, does the command and shuts the session down. The rules of
// a session, of following a task and of choosing a hand-off's files are the core's; the commands
// (commands.h) tell the output what they report, in the format the options chose.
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

private:
    std::unique_ptr<CliOutput> makeOutput();
    QCoro::Task<int> runCommand();
    QCoro::Task<> shutdown();
    // The end of a run that a stop ended: what it says, and its exit code.
    int endStopped();
    // The command that picks an interrupted get or open up again: a download of its task into the
    // same folder. Nothing before the task id is known.
    std::optional<QString> resumeCommand() const;
    // The files asked for were all saved when the stop came: nothing was left to stop.
    bool everyFileSaved() const;

    CliEnvironment m_environment;
    QIODevice *m_output;
    TerminalWriter m_writer;
    CliOptions m_options;
    StopPolicy m_stop;
    std::unique_ptr<CliOutput> m_out;
    std::unique_ptr<QueueJobFeed> m_feed;
    std::unique_ptr<ServiceSession> m_session;
    std::unique_ptr<TaskFollower> m_follower;
    std::unique_ptr<CommandContext> m_context;
};

} // namespace quarlo::cli
