#pragma once

#include "api/directlink.h"
#include "async/completion.h"
#include "download/disk/partwriter.h"
#include "downloadjob.h"
#include "downloadtimings.h"
#include "quarlo_core_export.h"
#include "settings.h"
#include "transferattempt.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace quarlo {

class StopSignal;

// What became of one job: it joined the queue; its state, phase or error line changed (and with
// them anything else of it); or only its progress moved (bytes and speed).
enum class JobChange { added, state, progress };

// Holds every download job of the program and drives them: starts every waiting job at once,
// retries an attempt that failed for a passing reason, carries out pause, resume and cancel, and
// reports progress to telemetry.
//
// Lifetime: runs are detached coroutines that refer to the queue. The owner awaits close() before
// it destroys the queue. A queue destroyed earlier stops its transfers and its runs end without
// touching it, but it calls nothing of its owner any more.
class QUARLO_CORE_EXPORT DownloadQueue
{
public:
    using Resolver = LinkResolver;
    using Reporter = std::function<void(const QJsonObject &record)>;
    using LinkFilter = quarlo::LinkFilter;
    // Told of every change of a job, with the job and the kind of change, at once and before the
    // change notification that follows it.
    using JobListener = std::function<void(const DownloadJob &job, JobChange change)>;

    // onChange: called after every change of a job (none: nobody is told but the job listener).
    DownloadQueue(Resolver resolveLink, std::function<void()> onChange, Reporter report,
                  NetworkSettings settings = NetworkSettings::fromBuild(), DownloadTimings timings = {});
    ~DownloadQueue();
    DownloadQueue(const DownloadQueue &) = delete;
    DownloadQueue &operator=(const DownloadQueue &) = delete;

    // Queues the job and starts it. Returns the job, or nullptr when it was ignored because the
    // queue is closed or the same file is already queued. Throws InvalidArgument for a negative size.
    DownloadJob *add(std::unique_ptr<DownloadJob> job);
    void pause(DownloadJob &job);
    void resume(DownloadJob &job);
    void cancel(DownloadJob &job);
    // Shuts down: pauses what runs, starts nothing any more; completes when no run is left.
    QCoro::Task<> close();
    // Completes as soon as no run is in progress.
    QCoro::Task<> idle();

    // Every job ever added, in the order of adding; the pointers stay valid as long as the queue.
    const QList<DownloadJob *> &jobs() const { return m_jobList; }
    bool isClosed() const { return m_closed; }
    // Whether the job is in the queue's list as a file that is queued, running, stopped or done
    // (and not cleared): adding the same file again would be ignored.
    bool holds(const QString &tid, const QString &fid) const;
    // Clears the jobs that have ended, done or cancelled, with no run left: they stay the queue's
    // (and keep their state), but no longer hold their files. Returns the jobs cleared now.
    QList<DownloadJob *> clearEnded();
    // The change notification without arguments (given at construction) is built on these: each
    // change of a job is told here first. One listener; none by default.
    void setJobListener(JobListener listener) { m_jobListener = std::move(listener); }
    void setLinkFilter(LinkFilter filter) { m_linkFilter = std::move(filter); }
    // For tests: called on an attempt's writer thread before each write, sync and rename, so that
    // a test can hold the disk work at one step while it acts on the queue.
    void setDiskHook(DiskHook hook) { m_diskHook = std::move(hook); }
    // A body with at most this many bytes to come is read on the event loop, one with more on a
    // thread of its own (where the transport can hand it over: not on Windows). Decrypting a small
    // body takes the loop less time than starting a thread takes, and a share of thousands of
    // small files would otherwise start a thread for every one. Tests set 0 (every body on a
    // thread) or the largest value (every body on the loop), so that both ways are tested.
    static constexpr qint64 defaultLoopBodyLimit = 256 * 1024;
    void setLoopBodyLimit(qint64 bytes) { m_loopBodyLimit = bytes; }
    // One speed limit for all the queue's transfers together, in bytes per second (0: none, the
    // default). Running transfers follow a change at once.
    void setRateLimit(qint64 bytesPerSecond) { m_limiter->setRate(bytesPerSecond); }
    qint64 rateLimit() const { return m_limiter->rate(); }
    // For tests: a limiter with a clock of their own.
    void setRateLimiter(std::shared_ptr<RateLimiter> limiter) { m_limiter = std::move(limiter); }
    // How many connections a large file is fetched over at once, 1 (the default) to
    // maxConnections; a value outside is taken as the nearest bound. Attempts that begin after a
    // change follow it. A file smaller than splitThreshold always takes one.
    static constexpr int maxConnections = 8;
    static constexpr qint64 splitThreshold = qint64(32) * 1024 * 1024;
    void setConnections(int connections);
    int connections() const { return m_connections; }
    // For tests: splits files from this size on.
    void setSplitThreshold(qint64 bytes) { m_splitThreshold = bytes; }

private:
    struct ActiveRun {
        DownloadJob *job;
        Completion ended;
        // Comes when the run's job stops downloading or the queue closes; whatever the run waits
        // for then (a link, a retry) is given up.
        std::shared_ptr<StopSignal> stop;
    };

    void start();
    QCoro::Task<> launch(DownloadJob *job, Completion ended, std::shared_ptr<StopSignal> stop);
    QCoro::Task<> run(DownloadJob &job, StopSignal &stop);
    QCoro::Task<> transfer(DownloadJob &job, StopSignal &stop);
    void report(DownloadJob &job);
    void sample();
    bool isActive(const DownloadJob &job) const;
    void stopAttempt(DownloadJob &job);
    AttemptContext attemptContext(DownloadJob &job);
    // Every change of a job is made here in the queue and then announced by changed(): the job
    // listener first, then the change notification.
    void changed(const DownloadJob &job, JobChange change);
    void setPhase(DownloadJob &job, DownloadPhase phase);
    void takeProgress(DownloadJob &job, const AttemptProgress &progress);

    Resolver m_resolveLink;
    std::function<void()> m_onChange;
    JobListener m_jobListener;
    LinkFilter m_linkFilter;
    DiskHook m_diskHook;
    std::vector<std::unique_ptr<DownloadJob>> m_jobs;
    QList<DownloadJob *> m_jobList;
    QMultiHash<std::pair<QString, QString>, const DownloadJob *> m_byFile; // by tid and fid
    Reporter m_report;
    QTimer m_sampleTimer;
    bool m_closed = false;
    qint64 m_loopBodyLimit = defaultLoopBodyLimit;
    int m_connections = 1;
    qint64 m_splitThreshold = splitThreshold;
    std::shared_ptr<RateLimiter> m_limiter = std::make_shared<RateLimiter>();
    std::vector<ActiveRun> m_active;
    // The turn of the attempt that began last, to ask for its link: links are asked for in the
    // order the attempts began.
    Completion m_lookupTurn;
    // How many attempts ahead of its link turn an attempt may look at its files, and the turns of
    // the attempts that began last, for it.
    static constexpr std::size_t lookAhead = 8;
    std::deque<Completion> m_recentTurns;

    NetworkSettings m_settings;
    DownloadTimings m_timings;
    // Shared with every run; false once the queue is gone, so a run resuming later leaves it alone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quarlo
