/*
 * Holds the steps the commands of one run have in common: logging in, waiting for a followed task,
 * settling the save folder and downloading the chosen files. The coroutines look at the shared
 * stop around their awaits, since it may be requested while they are suspended. What a download
 * works on, and why the queue refused an entry, is kept in the run's choice for the end of the
 * run.
 */
#include "commandcontext.h"

#include "async/anysignal.h"
#include "clienvironment.h"
#include "clioutput.h"
#include "download/jobs/savelayout.h"
#include "progressrender.h"
#include "queuefiles.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "stoppolicy.h"
#include "text/messages.h"
#include "text/visibletext.h"
#include "verboselog.h"

#include <QDir>

namespace quarlo::cli {

// Call it only inside a catch handler: it rethrows the current exception to sort it by type, and a
// bare throw with none in flight terminates the program.
QString failureText()
{
    try {
        throw;
    } catch (const FormatException &error) {
        return error.message;
    } catch (const InvalidArgument &error) {
        return error.message;
    } catch (...) {
        return currentErrorText();
    }
}

CommandContext::CommandContext(const CliOptions &options, const CliEnvironment &environment,
                               ServiceSession &session, TaskFollower &follower, CliOutput &output,
                               StopPolicy &stop, std::function<void(const DownloadJob &)> jobChanged)
    : m_options(options), m_environment(environment), m_session(session), m_follower(follower),
      m_output(output), m_stop(stop), m_jobChanged(std::move(jobChanged))
{
}

QCoro::Task<CardInfo> CommandContext::login()
{
    qCDebug(lcCli) << "logging in";
    const ServiceSession::LoggedIn loggedIn = co_await m_session.logIn(m_options.card);
    m_stop.check();
    // A run holds its card to the end and has nobody to ask: when the service has forgotten the
    // session (it restarted), each call logs in again once.
    m_session.api().setSessionRenewal(loggedIn.cardCode);
    co_return loggedIn.card;
}

QCoro::Task<> CommandContext::untilSettled()
{
    // Checked before the first wait as well, because a stop requested earlier would not emit its
    // signal again.
    m_stop.check();
    while (m_follower.isRunning()) {
        co_await AnySignal().on(&m_follower, &TaskFollower::settled).on(&m_stop, &StopPolicy::stopRequested);
        m_stop.check();
    }
}

QString CommandContext::saveFolder() const
{
    // A relative folder is resolved against the working directory: dl/../out under /home/u becomes
    // /home/u/out.
    if (m_options.outputFolder)
        return QDir::toNativeSeparators(QDir::cleanPath(QDir(*m_options.outputFolder).absolutePath()));
    try {
        return defaultSaveFolder(m_environment.documentsFolder());
    } catch (...) {
        throw FileFailure(messages::saveFolderUnavailable(currentErrorText()));
    }
}

QCoro::Task<int> CommandContext::download(QString tid, QList<FileEntry> files)
{
    // Recorded before the folder is looked up, so the choice is known even if that throws.
    m_choice.tid = tid;
    m_choice.selected = files;
    const QString folder = saveFolder();
    m_output.downloadStarting(tid, folder, files);
    const QueueOutcome queued = queueFiles(m_session, m_environment, m_jobChanged, folder, tid, files,
                                           m_stop.requested(), m_options.rateLimit, m_options.connections);
    co_await queued.queue->idle();
    // The live report has to end before the error lines below are printed.
    m_output.jobsFinished();
    QList<JobView> jobs;
    for (const DownloadJob *job : queued.queue->jobs())
        jobs.append(JobView::of(*job));
    const JobTally tally = JobTally::of(jobs);
    if (m_stop.endsTheRun()) {
        m_output.downloadEnded(tid, tally);
        co_return m_stop.exitCode();
    }

    int code = exitSuccess;
    // One unfinished job is enough for exit code 1: with two of three files done, one error line
    // is printed.
    for (const DownloadJob *job : queued.queue->jobs()) {
        if (job->state() == DownloadState::done)
            continue;
        m_output.error(visibleText(job->name) + QStringLiteral("：") + visibleText(jobFailureText(*job)));
        code = exitFailure;
    }
    if (queued.refused) {
        m_output.error(visibleText(*queued.refused));
        m_choice.endError = queued.refused;
        code = exitFailure;
    }
    m_output.downloadEnded(tid, tally);
    co_return code;
}

} // namespace quarlo::cli
