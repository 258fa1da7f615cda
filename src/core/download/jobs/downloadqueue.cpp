#include "downloadqueue.h"

#include "async/anysignal.h"
#include "async/stopsignal.h"
#include "download/wire/storageconnection.h"
#include "errors.h"
#include "logging.h"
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
        m_report = [](const QJsonObject &) {};
        m_closed = true;
        m_sampleTimer.stop();
        for (qsizetype i = 0; i < m_jobList.size(); ++i) {
            if (m_jobList.at(i)->state == DownloadState::downloading)
                pause(*m_jobList.at(i));
        }
    }
    *m_alive = false;
}

DownloadJob *DownloadQueue::add(std::unique_ptr<DownloadJob> job)
{
    if (m_closed || !job)
        return nullptr;
    const bool duplicate = std::any_of(m_jobList.cbegin(), m_jobList.cend(), [&](const DownloadJob *queued) {
        return queued->tid == job->tid && queued->fid == job->fid &&
               (queued->state != DownloadState::cancelled || isActive(*queued));
    });
    if (duplicate)
        return nullptr;
    if (job->size < 0)
        throw InvalidArgument(QStringLiteral("Invalid file size"));
    DownloadJob *added = job.get();
    m_jobs.push_back(std::move(job));
    m_jobList.append(added);
    if (!m_sampleTimer.isActive())
        m_sampleTimer.start();
    m_onChange();
    start();
    return added;
}

void DownloadQueue::start()
{
    if (m_closed)
        return;
    // By index: a run that ends at once (its link refused, say) calls start() again from within.
    for (qsizetype i = 0; i < m_jobList.size() && !m_closed; ++i) {
        DownloadJob *job = m_jobList.at(i);
        if (job->state != DownloadState::waiting || isActive(*job))
            continue;
        job->state = DownloadState::downloading;
        Completion ended;
        auto stop = std::make_shared<StopSignal>();
        m_active.push_back({job, ended, stop});
        launch(job, ended, stop); // runs to its first wait; the dropped task finishes on its own
    }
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
            << "attempt" << retries + 1 << "of" << name << "from byte" << job.received;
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
        if (job.state != DownloadState::downloading || m_closed) {
            // Pause, cancel or shutdown ended the attempt: nothing to mark, nothing to retry.
            qCDebug(lcDownload).noquote() << name << "stopped:" << stateName(job.state);
            failure = nullptr;
            break;
        }
        if (!isRetryable(failure) || retries == maxRetries)
            break;
        qCInfo(lcDownload).noquote() << name << "retries after:" << visibleText(textOf(failure));
        job.error = QStringLiteral("连接中断，正在第 %1 次重试").arg(retries + 1);
        m_onChange();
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
        qCDebug(lcDownload).noquote() << name << "done," << job.received << "bytes";
        job.state = DownloadState::done;
        job.error.reset();
    } else if (job.state == DownloadState::downloading && failure) {
        job.state = DownloadState::failed;
        job.error = textOf(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const FileFailure &error) {
            job.fileStep = error.step;
            job.filePath = error.path;
        } catch (...) {
        }
        qCInfo(lcDownload).noquote() << name << "failed:" << visibleText(*job.error);
    }
    job.stopwatch.stop();
    report(job);
    job.speed = 0;
    m_onChange();
}

void DownloadQueue::report(DownloadJob &job)
{
    if (job.transferred == 0)
        return;
    try {
        ++job.reportSeq;
        // QJsonObject orders its keys itself; the receiver reads members by name.
        const QJsonObject record{
            {QStringLiteral("tid"), job.tid},
            {QStringLiteral("fid"), job.fid},
            {QStringLiteral("run_id"), job.runId},
            {QStringLiteral("seq"), job.reportSeq},
            {QStringLiteral("bytes"), job.transferred},
            {QStringLiteral("duration_ms"), std::max<qint64>(job.stopwatch.elapsedMs(), 1)},
            {QStringLiteral("status"), stateName(job.state)},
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

void DownloadQueue::check(const DownloadJob &job) const
{
    if (m_closed || job.state != DownloadState::downloading)
        throw DownloadFailure(QStringLiteral("下载已暂停"));
}

bool DownloadQueue::isActive(const DownloadJob &job) const
{
    return std::any_of(m_active.cbegin(), m_active.cend(),
                       [&](const ActiveRun &active) { return active.job == &job; });
}

QCoro::Task<> DownloadQueue::transfer(DownloadJob &job, StopSignal &stop)
{
    TransferAttempt attempt(*this, job, stop);
    co_await attempt.run();
}

void DownloadQueue::stopAttempt(DownloadJob &job)
{
    // Aborting makes the attempt's current wait fail at once. The attempt owns the connection: it
    // deletes it and clears the handle as it unwinds.
    if (job.activeConnection)
        job.activeConnection->abort();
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
    if (job.state != DownloadState::downloading && job.state != DownloadState::waiting)
        return;
    job.state = DownloadState::paused;
    job.speed = 0;
    stopAttempt(job);
    m_onChange();
}

void DownloadQueue::resume(DownloadJob &job)
{
    if (job.state != DownloadState::paused && job.state != DownloadState::failed)
        return;
    job.state = DownloadState::waiting;
    job.error.reset();
    job.fileStep.reset();
    m_onChange();
    start();
}

void DownloadQueue::cancel(DownloadJob &job)
{
    if (job.state == DownloadState::done)
        return;
    job.state = DownloadState::cancelled;
    job.speed = 0;
    stopAttempt(job);
    m_onChange();
    start();
}

QCoro::Task<> DownloadQueue::close()
{
    if (!m_closed)
        qCDebug(lcDownload) << "queue closed";
    m_closed = true;
    m_sampleTimer.stop();
    for (qsizetype i = 0; i < m_jobList.size(); ++i) {
        if (m_jobList.at(i)->state == DownloadState::downloading)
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
