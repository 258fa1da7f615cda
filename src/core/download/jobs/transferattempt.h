#pragma once

#include "api/directlink.h"
#include "async/completion.h"
#include "download/disk/partwriter.h"
#include "download/wire/bodypump.h"
#include "download/wire/storageconnection.h"
#include "downloadjob.h"
#include "downloadtimings.h"
#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quarlo {

class StopSignal;

// Asks the service for a file's direct link. The stop comes when the job's run no longer wants
// the link (pause, cancel, close): a lookup that has not been sent yet is dropped, one in flight
// is given up.
using LinkResolver =
    std::function<QCoro::Task<DirectLink>(const QString &tid, const QString &fid, StopSignal *stop)>;
// Whether an address may be fetched from.
using LinkFilter = std::function<bool(const QUrl &url)>;

// What the bytes on disk have become: `received` is the length of the temporary file, `added`
// the body bytes written since the last report, and `speed` the rate of the window that has just
// closed (none while a window is still open).
struct AttemptProgress {
    qint64 received = 0;
    qint64 added = 0;
    std::optional<double> speed;
};

// Everything an attempt is given, as a value of its own: the file, the settings and the ways
// back to whoever runs it. The attempt changes no job: it reports, and its runner changes the job.
// Whoever runs it makes the reports harmless once it has gone away.
struct AttemptContext {
    QString tid;
    QString fid;
    qint64 size = 0;
    QString partFile;
    QString targetFile;

    QSslConfiguration tls;
    DownloadTimings timings;
    DiskHook diskHook;
    LinkFilter linkFilter;
    LinkResolver resolveLink;
    // A body with at most this many bytes to come is read on the event loop.
    qint64 loopBodyLimit = 0;
    // The speed limit of all the transfers together (may be none).
    std::shared_ptr<RateLimiter> limiter;
    // How many connections the file may be fetched over at once (1 or more).
    int connections = 1;
    // Links are asked for in the order the attempts began: this one asks once previousTurn has
    // completed, and completes turn once it has asked, or ended.
    Completion previousTurn;
    Completion turn;
    // The turn of the attempt a few before this one (DownloadQueue::lookAhead): this one looks at
    // its files once that one has asked for its link, so that the looks keep ahead of the lookups
    // while only a few attempts at a time hold a thread for them.
    Completion lookTurn;

    // The pause check: true once the run no longer wants the transfer (the job was paused or
    // cancelled, or the queue closed or went away).
    std::function<bool()> stopped;
    std::function<void(DownloadPhase phase)> phaseChanged;
    std::function<void(const AttemptProgress &progress)> progressed;
    // The body clock of the job: runs while a body is being received.
    std::function<void(bool running)> receiving;
    // The final file was there already, whole: nothing is fetched.
    std::function<void()> foundSaved;
    // The connection of the request being made, so that a pause can abort it; none between.
    std::function<void(StorageConnection *connection)> connectionChanged;
};

// One attempt to download a job's file: continue the temporary file from what it holds, follow
// redirects by hand on the storage domain only, accept exactly the missing bytes, write them as
// they arrive and rename the complete file.
//
// A large file may be fetched over several connections at once (AttemptContext::connections):
// its missing bytes are split into ranges, each asked for by a request of its own and checked as
// strictly as a single download (a 206 of exactly that range and the file's size, or nothing of
// it is written), and written at its offset. A connection that fails ends, and its range is taken
// up by one of the others once it is done with its own: the attempt fails only when none is left.
// The file is fetched over one connection where the file system keeps no record of its runs (a
// file without one would count whole from its start) and when its missing bytes are too few.
//
// It never retries and never starts over from byte 0: every problem ends it with an error, and
// the queue decides on another attempt. The destructor is the clean-up that runs however the
// attempt ends.
class QUARLO_CORE_EXPORT TransferAttempt
{
public:
    // The smallest range worth a connection of its own.
    static constexpr qint64 smallestSplit = 1024 * 1024;

    // stop: comes when the job's run stops; the link lookup is given up then.
    TransferAttempt(AttemptContext context, StopSignal &stop);
    ~TransferAttempt();
    TransferAttempt(const TransferAttempt &) = delete;
    TransferAttempt &operator=(const TransferAttempt &) = delete;

    // Ends only once the temporary file is closed and its lock released, so that the next attempt
    // finds it free.
    QCoro::Task<> run();

    // How the missing bytes are split for that many connections: the largest range in two, again
    // and again, while there are fewer ranges than connections and the largest is worth it.
    // Public for tests.
    static std::vector<PartFile::Range> split(std::vector<PartFile::Range> missing, int connections);

private:
    // One request of the attempt, for the bytes from `from` to `to`.
    struct Fetch {
        qint64 from = 0;
        qint64 to = 0;
        StorageConnection::Headers headers;
        QPointer<StorageConnection> connection;
        std::unique_ptr<PartWriter::Lane> lane;
        std::shared_ptr<PartWriter::Intake> intake; // while a reader thread has the body
        qint64 filled = 0; // body bytes read into the lane's buffer, not handed over yet
        std::chrono::steady_clock::time_point filledSince;
        std::unique_ptr<BodyPump> pump; // stopped before the writer goes

        // Where the bytes handed to the writer end.
        qint64 position() const;
    };

    QCoro::Task<> steps();
    QCoro::Task<> prepare();
    // Runs one connection: range after range from the plan until none is left, or it fails. Never
    // throws: what ended it is kept as m_lastFailure.
    QCoro::Task<> connectionLoop();
    QCoro::Task<> fetch(Fetch &fetch);
    QCoro::Task<> connectFollowingRedirects(Fetch &fetch);
    // True when a body follows; false when the server confirmed that nothing is missing.
    bool checkResponse(const Fetch &fetch);
    QCoro::Task<> ensureFile();
    QCoro::Task<> receive(Fetch &fetch);
    // The body on a thread of its own, where the connection can hand it over.
    QCoro::Task<> pump(Fetch &fetch, std::unique_ptr<BodySource> body);
    QCoro::Task<> complete();

    // The pause check.
    void check() const;
    void setPhase(DownloadPhase phase);
    // Gives the buffer being filled to the writer.
    void handOver(Fetch &fetch);
    // The body bytes handed to the writer in this attempt.
    qint64 handedOver() const;
    // Takes in what the writer has written: `received`, `transferred` and the speed.
    void onWritten();
    QCoro::Task<> awaitHead(Fetch &fetch);
    void open(Fetch &fetch, const QUrl &url);
    void closeConnection(Fetch &fetch);
    void closeConnections();
    // Tells the job of a connection that a pause can abort, or of none.
    void announceConnection();

    AttemptContext m_context;
    StopSignal &m_stop;
    const qint64 m_size;
    const QSslConfiguration m_tls;
    DirectLink m_link;
    const QString m_folder;
    const QString m_partName;
    const QString m_targetName;
    qint64 m_received = 0;                      // bytes in the temporary file, as last reported
    qint64 m_heldAtStart = 0;                   // bytes the temporary file held when looked at
    FileStep m_fileStep = FileStep::openFolder; // the disk work under way, for a failure's place
    bool m_alreadySaved = false;                // the final file was there, whole: nothing to fetch
    bool m_receiving = false;                   // a body has begun
    std::optional<Completion> m_fileReady;      // the temporary file's creation, once begun
    std::exception_ptr m_fileFailure;
    std::chrono::steady_clock::time_point m_windowStart;
    qint64 m_windowBytes = 0;
    // The ranges no connection has taken yet, in order.
    std::deque<PartFile::Range> m_plan;
    bool m_split = false;   // over several connections
    bool m_probing = false; // the first request is yet to be made, and the others wait for its answer
    Completion m_probed;
    std::exception_ptr m_lastFailure; // of the connection that failed last
    StorageConnection *m_announced = nullptr;
    PartWriter m_writer;
    std::vector<std::unique_ptr<Fetch>> m_fetches; // their readers stopped before the writer goes
};

} // namespace quarlo
