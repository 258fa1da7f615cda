/*
 * Carries one command from its options to its exit code. run() creates the output, the session,
 * the follower, the job feed and the context, awaits the command, and shuts the session down
 * whether it succeeded or threw. interrupt() can arrive while run() is suspended: it records the
 * stop in m_stop and closes what the command may be waiting for, after which run() takes the
 * endStopped() path. The members stay alive after run(), since the final report still reads the
 * queue, the follower and the context; the destructor releases them in a fixed order.
 */
#include "clirunner.h"

#include "commandcontext.h"
#include "commands.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "jobfeed.h"
#include "jsonlinesoutput.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "textoutput.h"
#include "verboselog.h"

#include <algorithm>

namespace quarlo::cli {

// m_writer is built from m_environment, as the parameter has been moved from. Members are
// initialised in the order of their declaration, so m_environment has to be declared before
// m_writer.
CliRunner::CliRunner(CliEnvironment environment, QIODevice *output, QIODevice *errors, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)), m_output(output),
      m_writer(output, errors, m_environment.terminal)
{
    if (!m_environment.documentsFolder)
        m_environment.documentsFolder = quarlo::documentsFolder;
}

CliRunner::~CliRunner()
{
    // The outputs read the queue's jobs: they go first.
    m_context.reset();
    m_feed.reset();
    m_out.reset();
    m_follower.reset();
    m_session.reset();
}

// Null until run() has created the session, so each caller has to check.
DownloadQueue *CliRunner::queue() const
{
    return m_session ? m_session->queue() : nullptr;
}

std::unique_ptr<CliOutput> CliRunner::makeOutput()
{
    if (m_options.json) {
        // files --json stays the one document it has always been.
        return std::make_unique<JsonLinesOutput>(m_writer, m_output, m_environment.jsonProgressPeriod,
                                                 !m_options.quiet, m_options.command != Command::files);
    }
    return std::make_unique<TextOutput>(m_writer, m_options.quiet, m_environment.terminalSize,
                                        m_environment.progressTiming);
}

QCoro::Task<int> CliRunner::run(CliOptions options)
{
    m_options = std::move(options);
    // Reads m_options, and everything below reports through m_out, so it stands between the two.
    m_out = makeOutput();
    std::optional<VerboseLog> verbose;
    if (m_options.verbose)
        verbose.emplace([this](const QString &line) { m_out->error(line); });
    int code = exitFailure;
    // The failure is kept as text because co_await is not allowed inside a catch handler, and the
    // session has to be shut down before the error is shown.
    std::optional<QString> failure;
    bool usage = false;
    try {
        m_session = std::make_unique<ServiceSession>(std::make_shared<NetdiskApi>(
            m_environment.network.serviceRoot, m_environment.network, m_environment.apiTimings));
        m_follower = std::make_unique<TaskFollower>(m_environment.pollPeriod);
        m_follower->setApi(&m_session->api());
        m_feed = std::make_unique<QueueJobFeed>(*m_out);
        m_context = std::make_unique<CommandContext>(m_options, m_environment, *m_session, *m_follower,
                                                     *m_out, m_stop, [this](const DownloadJob &job) {
                                                         if (m_feed)
                                                             m_feed->changed(job);
                                                     });
        code = co_await runCommand();
    } catch (const InputError &error) {
        failure = error.text();
        // Bad input ends with the exit code for usage errors; every other exception ends as a
        // plain failure.
        usage = true;
    } catch (...) {
        failure = failureText();
    }
    co_await shutdown();
    qCDebug(lcCli) << "session closed" << (m_stop.requested() ? "after an interruption" : "");
    // A stop that ends the run outranks both the command's code and its failure, since closing the
    // follower and the queue can itself make the command fail.
    if (m_stop.endsTheRun())
        co_return endStopped();
    if (failure) {
        m_out->error(*failure);
        code = usage ? exitUsage : exitFailure;
    }
    m_out->runEnded(code,
                    failure     ? failure
                    : m_context ? m_context->choice().endError
                                : std::nullopt,
                    std::nullopt);
    co_return code;
}

QCoro::Task<int> CliRunner::runCommand()
{
    switch (m_options.command) {
    // get shares the extraction with extract; the command in the options is what tells them apart.
    case Command::extract:
    case Command::get:
        co_return co_await extractCommand(*m_context);
    case Command::files:
        co_return co_await filesCommand(*m_context);
    case Command::download:
        co_return co_await downloadCommand(*m_context);
    case Command::open:
        co_return co_await openCommand(*m_context);
    case Command::history:
        co_return co_await historyCommand(*m_context);
    case Command::card:
        co_return co_await cardCommand(*m_context);
    }
    co_return exitFailure;
}

QCoro::Task<> CliRunner::shutdown()
{
    // There is no session when its construction threw, and then nothing to close.
    if (!m_session)
        co_return;
    if (m_follower)
        m_follower->close();
    // The live report's last frame shows the jobs as the closed queue left them.
    m_session->shutDown([this] { m_out->jobsFinished(); });
    co_await m_session->shutDownFinished();
}

int CliRunner::endStopped()
{
    // Read after shutdown(), so the queue has settled. Any job at all, even a finished one, counts
    // here.
    const bool paused = queue() && !queue()->jobs().isEmpty();
    // Stopped before any download, get has a task that the service goes on extracting without
    // us: its download command takes the files once it is ready.
    const bool extracting = !paused && m_options.command == Command::get;
    const bool ready =
        m_follower && m_follower->task() && m_follower->task()->statusClass() == TaskStatusClass::ready;
    // A resume command is offered only if jobs were queued or get was still extracting. An open
    // stopped before its first job gets none.
    const StopReport report =
        stopReport(paused, ready, paused || extracting ? resumeCommand() : std::nullopt);
    m_out->error(report.message);
    if (report.resume)
        m_out->error(*report.resume);
    m_out->runEnded(m_stop.exitCode(), report.message, report.resume);
    return m_stop.exitCode();
}

// Gives nothing unless the command is get or open and the task id is already known.
std::optional<QString> CliRunner::resumeCommand() const
{
    if ((m_options.command != Command::get && m_options.command != Command::open) || !m_context ||
        m_context->choice().tid.isEmpty())
        return std::nullopt;
    QString folder;
    try {
        folder = m_context->saveFolder();
    } catch (...) {
        // Without a save folder the stop is still reported, just without the line on how to go on.
        return std::nullopt;
    }
    // The qualification is needed: inside the class, the plain name would find this member instead
    // of the free function.
    return cli::resumeCommand(m_context->choice().tid, m_context->choice().resumeFids, folder);
}

bool CliRunner::everyFileSaved() const
{
    // Jobs are added one by one, so the count has to match too: with 3 files selected and 2 jobs,
    // both done, the answer is no.
    if (!queue() || !m_context || queue()->jobs().size() != m_context->choice().selected.size())
        return false;
    return std::all_of(queue()->jobs().cbegin(), queue()->jobs().cend(),
                       [](const DownloadJob *job) { return job->state() == DownloadState::done; });
}

void CliRunner::interrupt(int exitCode)
{
    // everyFileSaved() is asked before anything is closed, so it sees the jobs as the stop found
    // them. If the request is refused, nothing is touched.
    if (!m_stop.request(exitCode, everyFileSaved()))
        return;
    if (m_follower)
        m_follower->close();
    m_stop.announce();
    if (queue()) {
        // Pauses every running job; its .part stays for the next run. The run's own wait for the
        // queue ends with it, and shutdown() then sends what telemetry waits.
        queue()->close();
    } else if (m_session) {
        // Nothing of the service is worth waiting for: a call in flight fails at once.
        m_session->api().close();
    }
}

} // namespace quarlo::cli
