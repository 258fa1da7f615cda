#pragma once

#include "api/directlink.h"
#include "async/completion.h"
#include "download/disk/partwriter.h"
#include "downloadjob.h"
#include "quarlo_core_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quarlo {

class StopSignal;

// Durations of the engine. Production uses the defaults; tests shorten them.
struct DownloadTimings {
    std::chrono::milliseconds openTimeout{20000};       // until the request has been sent
    std::chrono::milliseconds headTimeout{30000};       // until the response head has arrived
    std::chrono::milliseconds chunkTimeout{30000};      // waiting for the next body chunk
    std::chrono::milliseconds retryDelayUnit{1000};     // the r-th retry waits r units
    std::chrono::milliseconds samplePeriod{10000};      // periodic telemetry of running jobs
    std::chrono::milliseconds speedWindow{250};         // shortest interval between speed updates
    FlushPolicy flush = FlushPolicy::platformDefault(); // of a growing temporary file
};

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
    // The stop comes when the job's run no longer wants the link (pause, cancel, close): a lookup
    // that has not been sent yet is dropped, one in flight is given up.
    using Resolver =
        std::function<QCoro::Task<DirectLink>(const QString &tid, const QString &fid, StopSignal *stop)>;
    using Reporter = std::function<void(const QJsonObject &record)>;
    using LinkFilter = std::function<bool(const QUrl &url)>;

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
    // Whether a final file that is already there, a regular file of the job's size, makes the job
    // done without fetching or touching it. Off by default: the program then refuses any existing
    // final file, so that two downloads never meet in one file. A command line that is run again
    // to finish its work turns it on.
    void setAcceptSavedFiles(bool accept) { m_acceptSavedFiles = accept; }
    void setLinkFilter(LinkFilter filter) { m_linkFilter = std::move(filter); }
    // For tests: called on an attempt's writer thread before each write, sync and rename, so that
    // a test can hold the disk work at one step while it acts on the queue.
    void setDiskHook(DiskHook hook) { m_diskHook = std::move(hook); }
    // For tests: reads every body on the event loop, as where the transport cannot hand it to a
    // thread of its own (Windows), so that both ways are tested here.
    void setBodiesOnLoop(bool onLoop) { m_bodiesOnLoop = onLoop; }

private:
    // An attempt uses the queue's callbacks, settings and pause check.
    friend class TransferAttempt;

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
    void check(const DownloadJob &job) const;
    bool isActive(const DownloadJob &job) const;
    void stopAttempt(DownloadJob &job);

    Resolver m_resolveLink;
    std::function<void()> m_onChange;
    LinkFilter m_linkFilter;
    DiskHook m_diskHook;
    std::vector<std::unique_ptr<DownloadJob>> m_jobs;
    QList<DownloadJob *> m_jobList;
    Reporter m_report;
    QTimer m_sampleTimer;
    bool m_closed = false;
    bool m_acceptSavedFiles = false;
    bool m_bodiesOnLoop = false;
    std::vector<ActiveRun> m_active;
    // The turn of the attempt that began last, to ask for its link: links are asked for in the
    // order the attempts began.
    Completion m_lookupTurn;

    NetworkSettings m_settings;
    DownloadTimings m_timings;
    // Shared with every run; false once the queue is gone, so a run resuming later leaves it alone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quarlo
