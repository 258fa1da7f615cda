#include "downloadqueue.h"

#include "async/anysignal.h"
#include "async/stopsignal.h"
#include "download/wire/storageconnection.h"
#include "errors.h"
#include "logging.h"
#include "network.h"
#include "text/visibletext.h"
#include "transferattempt.h"

#include <algorithm>

namespace quarlo {

namespace {

constexpr int maxRetries = 2;

// Passing troubles of the connection are worth another attempt; refusals by the service, TLS
// problems, the file system and the engine's own refusals are not.
bool isRetryable(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DownloadFailure &failure) {
        return failure.retryable;
    } catch (const NetworkFailure &failure) {
        return failure.kind == NetworkFailure::Kind::socket || failure.kind == NetworkFailure::Kind::protocol;
    } catch (const TimeoutFailure &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentErrorText();
    }
}

} // namespace

DownloadQueue::DownloadQueue(Resolver resolveLink, std::function<void()> onChange, Reporter report,
                             NetworkSettings settings, DownloadTimings timings)
    : m_resolveLink(std::move(resolveLink)), m_onChange(std::move(onChange)),
      m_linkFilter([settings](const QUrl &url) { return isBaiduDownload(url, settings); }),
      m_report(std::move(report)), m_settings(std::move(settings)), m_timings(timings)
{
    m_lookupTurn.complete();
    m_sampleTimer.setInterval(m_timings.samplePeriod);
    QObject::connect(&m_sampleTimer, &QTimer::timeout, &m_sampleTimer, [this] { sample(); });
}

DownloadQueue::~DownloadQueue()
{
    if (!m_active.empty()) {
        // close() was not awaited. The owner is going away: tell it nothing more, and abort the
        // transfers so that their runs unwind now instead of touching a dead queue later.
        m_onChange = [] {};
        m_jobListener = {};
        m_report = [](const QJsonObject &) {};
        m_closed = true;
        m_sampleTimer.stop();
        for (qsizetype i = 0; i < m_jobList.size(); ++i) {
            if (m_jobList.at(i)->m_state == DownloadState::downloading)
                pause(*m_jobList.at(i));
        }
    }
    *m_alive = false;
}

DownloadJob *DownloadQueue::add(std::unique_ptr<DownloadJob> job)
{
    if (m_closed || !job)
        return nullptr;
    if (holds(job->tid, job->fid))
        return nullptr;
    if (job->size < 0)
        throw InvalidArgument(QStringLiteral("Invalid file size"));
    DownloadJob *added = job.get();
    m_jobs.push_back(std::move(job));
    m_jobList.append(added);
    m_byFile.insert(std::pair(added->tid, added->fid), added);
    if (!m_sampleTimer.isActive())
        m_sampleTimer.start();
    changed(*added, JobChange::added);
    start();
    return added;
}

bool DownloadQueue::holds(const QString &tid, const QString &fid) const
{
    // Through the index of the jobs by file: a share of thousands of files added at once compared
    // each new job with every one before it, 2000 files taking the loop 30 ms in one turn.
    const auto [first, last] = m_byFile.equal_range(std::pair(tid, fid));
    return std::any_of(first, last, [&](const DownloadJob *queued) {
        return !queued->m_cleared && (queued->m_state != DownloadState::cancelled || isActive(*queued));
    });
}

QList<DownloadJob *> DownloadQueue::clearEnded()
{
    QList<DownloadJob *> cleared;
    for (DownloadJob *job : std::as_const(m_jobList)) {
        const bool ended = job->m_state == DownloadState::done || job->m_state == DownloadState::cancelled;
        if (ended && !job->m_cleared && !isActive(*job)) {
            job->m_cleared = true;
            cleared.append(job);
        }
    }
    return cleared;
}

void DownloadQueue::changed(const DownloadJob &job, JobChange change)
{
    if (m_jobListener)
        m_jobListener(job, change);
    if (m_onChange)
        m_onChange();
}

void DownloadQueue::start()
{
    if (m_closed)
        return;
    // By index: a run that ends at once (its link refused, say) calls start() again from within.
    for (qsizetype i = 0; i < m_jobList.size() && !m_closed; ++i) {
        DownloadJob *job = m_jobList.at(i);
        if (job->m_state != DownloadState::waiting || isActive(*job))
            continue;
        job->m_state = DownloadState::downloading;
        if (m_jobListener)
            m_jobListener(*job, JobChange::state);
        Completion ended;
        auto stop = std::make_shared<StopSignal>();
        m_active.push_back({job, ended, stop});
        launch(job, ended, stop); // runs to its first wait; the dropped task finishes on its own
    }
    if (m_onChange)
        m_onChange();
}

QCoro::Task<> DownloadQueue::launch(DownloadJob *job, Completion ended, std::shared_ptr<StopSignal> stop)
{
    const auto alive = m_alive;
    try {
        co_await run(*job, *stop);
    } catch (...) {
        // Only the owner's callbacks can throw here; the run is over either way.
    }
    if (!*alive) {
        ended.complete();
        co_return;
    }
    std::erase_if(m_active, [job](const ActiveRun &active) { return active.job == job; });
    ended.complete(); // may resume close(), after which the owner may destroy the queue
    if (*alive)
        start();
}

QCoro::Task<> DownloadQueue::run(DownloadJob &job, StopSignal &stop)
{
    const auto alive = m_alive;
    std::exception_ptr failure;
    const QString name = visibleText(QString(job.tid + u'/' + job.fid));
    bool succeeded = false;
    for (int retries = 0;; ++retries) {
        failure = nullptr;
        qCDebug(lcDownload).noquote()
            << "attempt" << retries + 1 << "of" << name << "from byte" << job.m_received;
        try {
            co_await transfer(job, stop);
            succeeded = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        if (succeeded)
            break;
        if (job.m_state != DownloadState::downloading || m_closed) {
            // Pause, cancel or shutdown ended the attempt: nothing to mark, nothing to retry.
            qCDebug(lcDownload).noquote() << name << "stopped:" << stateName(job.m_state);
            failure = nullptr;
            break;
        }
        if (!isRetryable(failure) || retries == maxRetries)
            break;
        qCInfo(lcDownload).noquote() << name << "retries after:" << visibleText(textOf(failure));
        job.m_error = QStringLiteral("连接中断，正在第 %1 次重试").arg(retries + 1);
        changed(job, JobChange::state);
        // A stop ends the wait at once; the next attempt then ends at its first check.
        QTimer retryDelay;
        retryDelay.setSingleShot(true);
        retryDelay.setTimerType(Qt::PreciseTimer);
        retryDelay.start(m_timings.retryDelayUnit * (retries + 1));
        co_await AnySignal().on(&retryDelay, &QTimer::timeout).on(&stop, &StopSignal::stopped);
        if (!*alive)
            co_return;
    }
    if (succeeded) {
        // The file is under its final name: done, also when a pause or cancel came while the
        // rename ran on the writer's thread, so that the screen agrees with the disk.
        qCDebug(lcDownload).noquote() << name << "done," << job.m_received << "bytes";
        job.m_state = DownloadState::done;
        job.m_error.reset();
    } else if (job.m_state == DownloadState::downloading && failure) {
        job.m_state = DownloadState::failed;
        job.m_error = textOf(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const FileFailure &error) {
            job.m_fileStep = error.step;
            job.m_filePath = error.path;
        } catch (...) {
        }
        qCInfo(lcDownload).noquote() << name << "failed:" << visibleText(*job.m_error);
    }
    job.m_stopwatch.stop();
    report(job);
    job.m_speed = 0;
    changed(job, JobChange::state);
}

void DownloadQueue::report(DownloadJob &job)
{
    if (job.m_transferred == 0)
        return;
    try {
        ++job.m_reportSeq;
        // QJsonObject orders its keys itself; the receiver reads members by name.
        const QJsonObject record{
            {QStringLiteral("tid"), job.tid},
            {QStringLiteral("fid"), job.fid},
            {QStringLiteral("run_id"), job.runId},
            {QStringLiteral("seq"), job.m_reportSeq},
            {QStringLiteral("bytes"), job.m_transferred},
            {QStringLiteral("duration_ms"), std::max<qint64>(job.m_stopwatch.elapsedMs(), 1)},
            {QStringLiteral("status"), stateName(job.m_state)},
            {QStringLiteral("platform"), QStringLiteral("windows")},
        };
        m_report(record);
    } catch (...) {
        // Telemetry never stops a download.
    }
}

void DownloadQueue::sample()
{
    std::vector<DownloadJob *> running;
    for (const ActiveRun &active : m_active)
        running.push_back(active.job);
    for (DownloadJob *job : running)
        report(*job);
}

bool DownloadQueue::isActive(const DownloadJob &job) const
{
    return std::any_of(m_active.cbegin(), m_active.cend(),
                       [&](const ActiveRun &active) { return active.job == &job; });
}

QCoro::Task<> DownloadQueue::transfer(DownloadJob &job, StopSignal &stop)
{
    TransferAttempt attempt(attemptContext(job), stop);
    co_await attempt.run();
}

void DownloadQueue::setConnections(int connections)
{
    m_connections = std::clamp(connections, 1, maxConnections);
}

AttemptContext DownloadQueue::attemptContext(DownloadJob &job)
{
    AttemptContext context;
    context.tid = job.tid;
    context.fid = job.fid;
    context.size = job.size;
    context.partFile = job.partFile;
    context.targetFile = job.targetFile;
    context.tls = tlsConfiguration(m_settings);
    context.timings = m_timings;
    context.diskHook = m_diskHook;
    context.linkFilter = m_linkFilter;
    context.resolveLink = m_resolveLink;
    context.loopBodyLimit = m_loopBodyLimit;
    context.limiter = m_limiter;
    context.connections = job.size >= m_splitThreshold ? m_connections : 1;
    context.previousTurn = std::exchange(m_lookupTurn, context.turn);
    if (m_recentTurns.size() < lookAhead)
        context.lookTurn.complete();
    else
        context.lookTurn = m_recentTurns.front();
    m_recentTurns.push_back(context.turn);
    if (m_recentTurns.size() > lookAhead)
        m_recentTurns.pop_front();
    // The attempt may report after the queue, and its jobs, have gone: then nothing is changed.
    const std::shared_ptr<bool> alive = m_alive;
    DownloadJob *const target = &job;
    context.stopped = [this, alive, target] {
        return !*alive || m_closed || target->m_state != DownloadState::downloading;
    };
    context.phaseChanged = [this, alive, target](DownloadPhase phase) {
        if (*alive)
            setPhase(*target, phase);
    };
    context.progressed = [this, alive, target](const AttemptProgress &progress) {
        if (*alive)
            takeProgress(*target, progress);
    };
    context.receiving = [alive, target](bool running) {
        if (!*alive)
            return;
        if (running)
            target->m_stopwatch.start();
        else
            target->m_stopwatch.stop();
    };
    context.foundSaved = [alive, target] {
        if (*alive)
            target->m_foundSaved = true;
    };
    context.connectionChanged = [alive, target](StorageConnection *connection) {
        if (*alive)
            target->m_activeConnection = connection;
    };
    return context;
}

void DownloadQueue::setPhase(DownloadJob &job, DownloadPhase phase)
{
    job.m_phase = phase;
    changed(job, JobChange::state);
}

void DownloadQueue::takeProgress(DownloadJob &job, const AttemptProgress &progress)
{
    job.m_transferred += progress.added;
    job.m_received = progress.received;
    // The speed of a stopped job stays 0; bytes alone are shown with the next speed.
    if (!progress.speed || job.m_state != DownloadState::downloading)
        return;
    job.m_speed = *progress.speed;
    changed(job, JobChange::progress);
}

void DownloadQueue::stopAttempt(DownloadJob &job)
{
    // Aborting makes the attempt's current wait fail at once. The attempt owns the connection: it
    // deletes it and clears the handle as it unwinds.
    if (job.m_activeConnection)
        job.m_activeConnection->abort();
    // The run may end within stop(), and leave m_active: the signal is found first and kept alive
    // until its waiters have unwound.
    const auto active = std::find_if(m_active.cbegin(), m_active.cend(),
                                     [&](const ActiveRun &run) { return run.job == &job; });
    if (active != m_active.cend()) {
        const std::shared_ptr<StopSignal> stop = active->stop;
        stop->stop();
    }
}

void DownloadQueue::pause(DownloadJob &job)
{
    if (job.m_state != DownloadState::downloading && job.m_state != DownloadState::waiting)
        return;
    job.m_state = DownloadState::paused;
    job.m_speed = 0;
    stopAttempt(job);
    changed(job, JobChange::state);
}

void DownloadQueue::resume(DownloadJob &job)
{
    if (job.m_state != DownloadState::paused && job.m_state != DownloadState::failed)
        return;
    job.m_state = DownloadState::waiting;
    job.m_error.reset();
    job.m_fileStep.reset();
    changed(job, JobChange::state);
    start();
}

void DownloadQueue::cancel(DownloadJob &job)
{
    if (job.m_state == DownloadState::done)
        return;
    job.m_state = DownloadState::cancelled;
    job.m_speed = 0;
    stopAttempt(job);
    changed(job, JobChange::state);
    start();
}

QCoro::Task<> DownloadQueue::close()
{
    if (!m_closed)
        qCDebug(lcDownload) << "queue closed";
    m_closed = true;
    m_sampleTimer.stop();
    for (qsizetype i = 0; i < m_jobList.size(); ++i) {
        if (m_jobList.at(i)->m_state == DownloadState::downloading)
            pause(*m_jobList.at(i));
    }
    co_await idle();
}

QCoro::Task<> DownloadQueue::idle()
{
    const auto alive = m_alive;
    while (*alive && !m_active.empty()) {
        std::vector<Completion> pending;
        for (const ActiveRun &active : m_active)
            pending.push_back(active.ended);
        for (const Completion &ended : pending)
            co_await ended.wait();
    }
}

} // namespace quarlo
