#include "transferattempt.h"

#include "async/anysignal.h"
#include "async/stopsignal.h"
#include "download/wire/bodywaiter.h"
#include "download/wire/responsecheck.h"
#include "errors.h"
#include "logging.h"
#include "network.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

namespace quarlo {

namespace {

using namespace std::chrono;

constexpr int maxRedirects = 5;
constexpr milliseconds handOverDelay{10};
constexpr milliseconds progressInterval{50};

enum class Progress { arrived, timedOut };

// Waits for one of the connection's signals or its end, at most `limit`. The caller makes sure
// that the connection has not finished yet: a signal that has fired is not waited for.
template <typename... Signals>
QCoro::Task<Progress> progress(StorageConnection *reply, milliseconds limit, Signals... signals)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(limit);
    AnySignal wait;
    (wait.on(reply, signals), ...);
    wait.on(reply, &StorageConnection::finished).on(&deadline, &QTimer::timeout);
    co_await wait;
    co_return deadline.isActive() ? Progress::arrived : Progress::timedOut;
}

// The connection, once a wait has ended without a time-out: still there and not failed.
StorageConnection &usable(const QPointer<StorageConnection> &reply)
{
    if (!reply)
        throw NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
    if (const auto &failure = reply->failure())
        throw *failure;
    return *reply;
}

[[noreturn]] void timedOut(StorageConnection &reply, const QString &what, milliseconds limit)
{
    reply.abort();
    throw TimeoutFailure(what.arg(duration_cast<duration<double>>(limit).count()));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DownloadFailure partFileInUse()
{
    return DownloadFailure(QStringLiteral("临时文件正被另一个下载任务写入，已停止以避免文件损坏"));
}

void takePartFile(PartFile::Open opened)
{
    switch (opened) {
    case PartFile::Open::locked:
    case PartFile::Open::missing: // gone since the look: counts as no file
        return;
    case PartFile::Open::busy:
    case PartFile::Open::exists:
        throw partFileInUse();
    }
}

} // namespace

TransferAttempt::TransferAttempt(AttemptContext context, StopSignal &stop)
    : m_context(std::move(context)), m_stop(stop), m_size(m_context.size), m_tls(m_context.tls),
      m_folder(QFileInfo(m_context.targetFile).absolutePath()),
      m_partName(QFileInfo(m_context.partFile).fileName()),
      m_targetName(QFileInfo(m_context.targetFile).fileName()),
      m_writer(m_context.diskHook, m_context.timings.flush)
{
    QObject::connect(&m_writer, &PartWriter::progressed, &m_writer, [this] { onWritten(); });
}

TransferAttempt::~TransferAttempt()
{
    m_context.receiving(false);
    closeConnections();
}

qint64 TransferAttempt::Fetch::position() const
{
    if (intake)
        return intake->position();
    return lane ? lane->position() : from;
}

std::vector<PartFile::Range> TransferAttempt::split(std::vector<PartFile::Range> missing, int connections)
{
    // Each missing range gets its share of the connections by its length, in parts of equal
    // length (on 64 KiB bounds), none smaller than smallestSplit.
    constexpr qint64 bound = 64 * 1024;
    qint64 total = 0;
    for (const PartFile::Range &range : missing)
        total += range.length;
    if (connections <= 1 || total <= 0)
        return missing;
    std::vector<PartFile::Range> parts;
    for (const PartFile::Range &range : missing) {
        const qint64 share = std::llround(double(range.length) * connections / double(total));
        const qint64 count = std::clamp<qint64>(share, 1, std::max<qint64>(range.length / smallestSplit, 1));
        qint64 at = range.start;
        for (qint64 i = 1; i < count; ++i) {
            const qint64 end = range.start + (range.length * i / count) / bound * bound;
            parts.push_back({at, end - at});
            at = end;
        }
        parts.push_back({at, range.end() - at});
    }
    return parts;
}

QCoro::Task<> TransferAttempt::run()
{
    std::exception_ptr failure;
    try {
        co_await steps();
    } catch (const FileFailure &error) {
        const FileStep step = error.step.value_or(m_fileStep); // one piece of disk work may hold two steps
        const QString path = QDir(m_folder).filePath(step == FileStep::openFolder   ? QString()
                                                     : step == FileStep::renamePart ? m_targetName
                                                                                    : m_partName);
        failure = std::make_exception_ptr(FileFailure(error.text(), step, QDir::cleanPath(path)));
    } catch (...) {
        failure = std::current_exception();
    }
    m_context.turn.complete(); // the next attempt need not wait for this one's link any more
    // A pause or cancel ends the attempt promptly: what it left queued is not written, and
    // `received` says what the file holds. Other failures keep every byte that arrived.
    const bool stopped = m_context.stopped();
    for (const std::unique_ptr<Fetch> &fetch : m_fetches) {
        closeConnection(*fetch);
        if (!stopped)
            handOver(*fetch);
    }
    co_await m_writer.close(stopped);
    onWritten();
    // A failed flush cut the file back to what is known to be on the disk.
    if (m_fileStep >= FileStep::writePart && m_writer.length() < m_received) {
        m_received = m_writer.length();
        m_context.progressed({m_received, 0, std::nullopt});
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> TransferAttempt::steps()
{
    co_await prepare();
    if (m_alreadySaved)
        co_return;
    // A pause or cancel aborts every connection; the job knows of one of them only.
    const QMetaObject::Connection onStop = QObject::connect(&m_stop, &StopSignal::stopped, &m_writer, [this] {
        for (const std::unique_ptr<Fetch> &fetch : m_fetches) {
            if (fetch->connection)
                fetch->connection->abort();
        }
    });
    const auto disconnect = qScopeGuard([&] { QObject::disconnect(onStop); });
    const int connections =
        m_split ? int(std::min<std::size_t>(std::size_t(m_context.connections), m_plan.size())) : 1;
    m_writer.setLanes(connections);
    // Each runs to its first wait, and side by side with the others from there. The others begin
    // once the first has its answer: a server that ignores ranges answers it with the whole file,
    // which then comes over that connection alone.
    m_probing = connections > 1;
    std::vector<QCoro::Task<>> loops;
    loops.reserve(std::size_t(connections));
    loops.push_back(connectionLoop());
    if (connections > 1) {
        const Completion probed = m_probed;
        co_await probed.wait();
        for (int i = 1; i < connections; ++i)
            loops.push_back(connectionLoop());
    }
    for (const QCoro::Task<> &loop : loops)
        co_await loop;
    if (!m_plan.empty()) {
        check();
        if (m_lastFailure)
            std::rethrow_exception(m_lastFailure);
        throw DownloadFailure(QStringLiteral("文件尚未完整传输"), true);
    }
    co_await complete();
}

QCoro::Task<> TransferAttempt::prepare()
{
    check();
    // The files are looked at a few attempts ahead of the link lookups, not all at once: a queue of
    // thousands of jobs does not make a thread for each of them, and a job that waits holds none.
    setPhase(DownloadPhase::resolving);
    const Completion lookTurn = m_context.lookTurn;
    co_await lookTurn.wait();
    check();
    // What the file holds is read under the writer's lock, so no other queue can change it
    // afterwards. A missing file is created only once the body arrives, unless it may be fetched
    // over several connections: whether its record is kept decides that.
    struct Look {
        bool saved = false;
        bool keepsRecord = false;
        qint64 held = 0;
        std::vector<PartFile::Range> ranges;
    };
    const auto look = [folder = m_folder, part = m_partName, target = m_targetName, size = m_size,
                       split = m_context.connections > 1](DiskFiles &files) {
        files.folder.open(folder);
        // A final file of the job's size, a regular file, is this file saved before (by an earlier
        // run, or by the same task queued again): the job is done without fetching or touching it.
        // Anything else under that name is never written over.
        Look seen;
        if (files.folder.contains(target)) {
            if (files.folder.regularFileSize(target) == size) {
                seen.saved = true;
                return seen;
            }
            throw DownloadFailure(QStringLiteral("目标文件已存在，请选择其他保存目录"));
        }
        takePartFile(files.part.openExisting(files.folder, part));
        if (!files.part.isOpen() && split)
            takePartFile(files.part.createNew(files.folder, part));
        if (files.part.isOpen()) {
            seen.keepsRecord = files.part.keepsRecord();
            seen.held = files.part.size();
            seen.ranges = files.part.ranges();
        }
        return seen;
    };
    const Look seen = co_await m_writer.run(look);
    check();
    if (seen.saved) {
        m_received = m_size;
        m_context.progressed({m_received, 0, std::nullopt});
        m_context.foundSaved();
        m_alreadySaved = true;
        co_return;
    }
    m_received = seen.held;
    m_heldAtStart = seen.held;
    m_context.progressed({m_received, 0, std::nullopt});
    if (m_received > m_size || (!seen.ranges.empty() && seen.ranges.back().end() > m_size))
        throw DownloadFailure(QStringLiteral("临时文件长度异常，请更换目录重新下载"));
    // The plan: the gaps between what the file holds, split for the connections where its record
    // is kept. A whole file still asks for the bytes from its end, for the server to confirm it.
    std::vector<PartFile::Range> missing;
    qint64 at = 0;
    for (const PartFile::Range &range : seen.ranges) {
        if (range.start > at)
            missing.push_back({at, range.start - at});
        at = std::max(at, range.end());
    }
    if (at < m_size || missing.empty())
        missing.push_back({at, m_size - at});
    // Split only where the record keeps the runs, and never into more runs than it holds.
    m_split = seen.keepsRecord && m_context.connections > 1 &&
              seen.ranges.size() + std::size_t(m_context.connections) < std::size_t(PartFile::maxRuns);
    if (m_split)
        missing = split(std::move(missing), m_context.connections);
    m_plan.assign(missing.begin(), missing.end());
    const Completion previous = m_context.previousTurn;
    co_await previous.wait();
    check();
    auto lookup = m_context.resolveLink(m_context.tid, m_context.fid, &m_stop); // in line from here on
    m_context.turn.complete();
    m_link = co_await lookup;
    check();
    setPhase(DownloadPhase::connecting);
}

QCoro::Task<> TransferAttempt::connectionLoop()
{
    try {
        while (!m_plan.empty()) {
            check();
            const PartFile::Range range = m_plan.front();
            m_plan.pop_front();
            Fetch &current = *m_fetches.emplace_back(std::make_unique<Fetch>());
            current.from = range.start;
            current.to = range.end();
            try {
                co_await fetch(current);
            } catch (...) {
                // The range's rest goes back to the plan, for a connection that is done with its
                // own; this one ends, so that the others go on with fewer (a busy account).
                closeConnection(current);
                if (!m_context.stopped())
                    handOver(current);
                // A request for nothing was to confirm that the file is whole: it stays to be made.
                const qint64 reached = current.position();
                if (reached < current.to || current.from == current.to) {
                    const auto later =
                        std::find_if(m_plan.begin(), m_plan.end(),
                                     [&](const PartFile::Range &each) { return each.start > reached; });
                    m_plan.insert(later, {reached, current.to - reached});
                }
                throw;
            }
            closeConnection(current);
        }
    } catch (const std::exception &error) {
        m_lastFailure = std::current_exception();
        qCDebug(lcDownload).noquote() << "a connection ended:" << errorText(error);
    } catch (...) {
        m_lastFailure = std::current_exception();
    }
}

QCoro::Task<> TransferAttempt::fetch(Fetch &fetch)
{
    check();
    fetch.headers = {{"User-Agent", m_link.userAgent.toUtf8()}, {"Accept-Encoding", "identity"}};
    // To the file's end: the request of a single download. A range that ends before it is asked
    // for as a closed range.
    if (fetch.to < m_size)
        fetch.headers.emplaceBack("Range", "bytes=" + QByteArray::number(fetch.from) + '-' +
                                               QByteArray::number(fetch.to - 1));
    else if (fetch.from > 0)
        fetch.headers.emplaceBack("Range", "bytes=" + QByteArray::number(fetch.from) + '-');
    // The others wait for the first answer (steps()), whatever it is.
    const bool probe = std::exchange(m_probing, false);
    bool body = false;
    try {
        co_await connectFollowingRedirects(fetch);
        if (probe && fetch.from == 0 && m_heldAtStart == 0 && fetch.connection->status() == 200) {
            // The whole file, as a server that does not serve ranges sends it: this connection
            // takes all of it, and no other begins.
            qCDebug(lcDownload) << "the storage server ignores ranges: one connection";
            fetch.to = m_size;
            m_plan.clear();
        }
        body = checkResponse(fetch);
    } catch (...) {
        if (probe)
            Completion(m_probed).complete();
        throw;
    }
    if (probe)
        Completion(m_probed).complete();
    if (body)
        co_await receive(fetch);
    // The response is over: nothing is left for pause or cancel to abort.
    closeConnection(fetch);
    check();
    if (fetch.position() != fetch.to)
        throw DownloadFailure(QStringLiteral("文件尚未完整传输"), true);
}

QCoro::Task<> TransferAttempt::connectFollowingRedirects(Fetch &fetch)
{
    // One request per hop, every address checked before anything is sent to it.
    QUrl url = m_link.url;
    for (int hops = 0;; ++hops) {
        check();
        if (!m_context.linkFilter(url))
            throw DownloadFailure(QStringLiteral("已阻止非百度下载地址，不会转用本站中转"));
        open(fetch, url);
        co_await awaitHead(fetch);
        if (!isRedirect(fetch.connection->status()))
            co_return;
        const auto location = singleHeader(fetch.connection->values("location"), "location");
        const QUrl next = location ? parseDownloadReferenceHeader(*location) : QUrl();
        if (!next.isValid() || hops == maxRedirects)
            throw DownloadFailure(QStringLiteral("百度下载重定向无效"));
        url = url.resolved(next);
        qCDebug(lcDownload).noquote() << "redirect" << fetch.connection->status() << "to" << loggableUrl(url);
        fetch.connection->abort();
    }
}

QCoro::Task<> TransferAttempt::awaitHead(Fetch &fetch)
{
    const DownloadTimings &timings = m_context.timings;
    // A connection can fail while it is being set up, before anyone listens: only an unfinished
    // one is waited for.
    if (!fetch.connection->isRequestWritten() && !fetch.connection->isFinished() &&
        co_await progress(fetch.connection.data(), timings.openTimeout, &StorageConnection::requestWritten,
                          &StorageConnection::headReceived) == Progress::timedOut) {
        timedOut(*fetch.connection, QStringLiteral("Connecting to the download server timed out after %1 s"),
                 timings.openTimeout);
    }
    usable(fetch.connection);
    check();
    while (!fetch.connection->hasHead()) {
        if (fetch.connection->isFinished())
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: no status"));
        if (co_await progress(fetch.connection.data(), timings.headTimeout,
                              &StorageConnection::headReceived) == Progress::timedOut) {
            timedOut(*fetch.connection, QStringLiteral("The download server sent no answer within %1 s"),
                     timings.headTimeout);
        }
        usable(fetch.connection);
    }
}

bool TransferAttempt::checkResponse(const Fetch &fetch)
{
    check();
    return checkStorageResponse(fetch.connection->status(), fetch.connection->headers(), fetch.from, m_size,
                                fetch.to) == ResponseVerdict::receiveBody;
}

QCoro::Task<> TransferAttempt::ensureFile()
{
    // Once for all the connections: the first body creates the file, the others wait for that.
    if (m_fileReady) {
        const Completion ready = *m_fileReady;
        co_await ready.wait();
        if (m_fileFailure)
            std::rethrow_exception(m_fileFailure);
        co_return;
    }
    m_fileReady.emplace();
    const Completion ready = *m_fileReady;
    const auto create = [part = m_partName, expected = m_heldAtStart](DiskFiles &files) {
        if (!files.part.isOpen())
            takePartFile(files.part.createNew(files.folder, part));
        if (files.part.size() != expected) // another writer came between the two looks
            throw partFileInUse();
    };
    m_fileStep = FileStep::createPart;
    try {
        co_await m_writer.run(create);
    } catch (...) {
        m_fileFailure = std::current_exception();
        Completion(ready).complete();
        throw;
    }
    m_fileStep = FileStep::writePart;
    Completion(ready).complete();
}

QCoro::Task<> TransferAttempt::receive(Fetch &fetch)
{
    // From the socket's bounded buffer into the writer's buffers, which its thread writes to the
    // temporary file. `received` follows the writes (onWritten).
    setPhase(DownloadPhase::transferring);
    co_await ensureFile();
    check();
    if (!m_receiving) {
        m_receiving = true;
        m_context.receiving(true);
        m_windowStart = steady_clock::now();
        m_windowBytes = m_received;
    }
    StorageConnection &reply = *fetch.connection;
    // Beyond the readers' bound, a large body is read here too.
    if (fetch.to - fetch.from > m_context.loopBodyLimit && BodyPump::hasRoom()) {
        if (std::unique_ptr<BodySource> body = reply.detachBody()) {
            co_await pump(fetch, std::move(body));
            co_return;
        }
    }
    fetch.lane = m_writer.lane(fetch.from);
    PartWriter::Lane &lane = *fetch.lane;
    BodyWaiter waiter(&reply, m_context.timings.chunkTimeout);
    waiter.wakeOn(&m_writer, &PartWriter::failed);
    // While the body pauses, wakes the loop to hand over what is left in a buffer and to take in
    // the writes that finish meanwhile: the writer's thread does not wake the loop for each write.
    QTimer catchUp;
    catchUp.setSingleShot(true);
    waiter.wakeOn(&catchUp, &QTimer::timeout);
    // A wait for the speed limit ends early when the connection ends (a pause or cancel aborts it)
    // or the writer fails.
    QTimer limitWait;
    limitWait.setSingleShot(true);
    limitWait.setTimerType(Qt::PreciseTimer);
    qint64 granted = 0; // bytes the limit granted, once their wait is over
    const auto giveBackGrant = qScopeGuard([&] {
        if (granted > 0 && m_context.limiter)
            m_context.limiter->giveBack(granted);
    });
    for (;;) {
        bool full = false;
        std::chrono::milliseconds limited{-1};
        for (;;) {
            char *buffer = lane.buffer();
            if (!buffer) {
                full = true;
                break;
            }
            qint64 room = PartWriter::bufferSize - fetch.filled;
            RateLimiter *limiter =
                m_context.limiter && m_context.limiter->isLimited() ? m_context.limiter.get() : nullptr;
            if (limiter) {
                if (granted > 0) {
                    room = std::min(room, granted); // waited for already
                    limiter->giveBack(granted - room);
                    granted = 0;
                } else {
                    const RateLimiter::Grant grant = limiter->take(room);
                    room = grant.bytes;
                    if (grant.wait.count() > 0) {
                        granted = room;
                        limited = grant.wait;
                        break;
                    }
                }
            }
            const qint64 n = reply.read(buffer + fetch.filled, room);
            if (limiter)
                limiter->giveBack(room - std::max<qint64>(n, 0));
            if (n <= 0)
                break;
            check();
            if (lane.position() + fetch.filled + n > fetch.to) {
                handOver(fetch); // what came before this chunk is kept
                throw DownloadFailure(QStringLiteral("响应超过文件预期长度"));
            }
            if (fetch.filled == 0)
                fetch.filledSince = steady_clock::now();
            fetch.filled += n;
            if (fetch.filled == PartWriter::bufferSize)
                handOver(fetch);
        }
        // A buffer goes to the writer when it is full: one hand-over (and one wake of its thread)
        // per socket read would cost more than the write. A slow or paused body is handed over
        // after a few ms.
        if (fetch.filled > 0 && (usable(fetch.connection).isFinished() ||
                                 steady_clock::now() - fetch.filledSince >= handOverDelay))
            handOver(fetch);
        onWritten();
        m_writer.throwIfFailed();
        if (usable(fetch.connection).isFinished())
            break;
        if (full) {
            // Back-pressure: the socket is not read until a buffer is free, so the server waits
            // for a slow disk. Writing is not waiting for a chunk: the stall clock does not run.
            m_writer.wakeOnProgress();
            if (!lane.buffer()) {
                AnySignal freed;
                freed.on(&m_writer, &PartWriter::progressed)
                    .on(fetch.connection.data(), &StorageConnection::finished);
                co_await freed;
            }
        } else if ((fetch.filled > 0 || m_heldAtStart + handedOver() > m_writer.length()) &&
                   !catchUp.isActive()) {
            catchUp.start(handOverDelay);
        }
        if (!full && limited.count() >= 0) {
            // The socket is not read until the limit allows: the server waits, and the stall clock
            // does not run.
            limitWait.start(std::max(limited, std::chrono::milliseconds(1)));
            AnySignal allowed;
            allowed.on(&limitWait, &QTimer::timeout)
                .on(fetch.connection.data(), &StorageConnection::finished)
                .on(&m_writer, &PartWriter::failed);
            co_await allowed;
        } else if (!full && !co_await waiter.next()) {
            timedOut(reply, QStringLiteral("The download stalled: no data for %1 s"),
                     m_context.timings.chunkTimeout);
        }
        usable(fetch.connection);
    }
}

QCoro::Task<> TransferAttempt::pump(Fetch &fetch, std::unique_ptr<BodySource> body)
{
    // The loop takes in the writes as they go. An abort of the connection (pause, cancel) or a
    // failed write stops the reader and ends the fetch at once: a stopped reader appends nothing
    // more, so the writer can be closed without waiting for its thread.
    const DownloadTimings &timings = m_context.timings;
    const BodyPump::Settings settings{fetch.to - fetch.from, timings.chunkTimeout, handOverDelay,
                                      m_context.limiter};
    fetch.intake = m_writer.intake(fetch.from);
    fetch.pump = std::make_unique<BodyPump>(std::move(body), fetch.intake, settings);
    BodyPump &pump = *fetch.pump;
    StorageConnection *connection = fetch.connection.data();
    QTimer tick; // `received` follows the writes within this
    tick.start(std::min(timings.speedWindow, progressInterval));
    while (!pump.hasEnded()) {
        AnySignal wait;
        wait.on(&pump, &BodyPump::ended)
            .on(&tick, &QTimer::timeout)
            .on(connection, &StorageConnection::finished)
            .on(&m_writer, &PartWriter::failed);
        co_await wait;
        onWritten();
        if (!fetch.connection || fetch.connection->isFinished()) {
            pump.stop();
            usable(fetch.connection);
            throw NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
        }
        try {
            m_writer.throwIfFailed();
        } catch (...) {
            pump.stop();
            throw;
        }
    }
    if (const std::exception_ptr failure = pump.failure())
        std::rethrow_exception(failure);
    m_writer.throwIfFailed();
    check();
    if (!pump.isComplete()) // stopped for a reason that has no failure of its own
        throw NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
}

QCoro::Task<> TransferAttempt::complete()
{
    closeConnections();
    check();
    if (m_heldAtStart + handedOver() != m_size)
        throw DownloadFailure(QStringLiteral("文件尚未完整传输"), true);
    // The sync, the rename and the folder's sync are one piece of disk work, done while the file is
    // still open and locked: another queue (another process too) cannot take the temporary file
    // between the sync and the rename. A rename that reaches the disk before the data would leave
    // an empty or partial final file after a power cut.
    //
    // A pause or cancel during the sync keeps the file under its temporary name, so that the job's
    // state and the disk agree; the next attempt finds it complete. From the rename on, the file
    // is done whatever happens meanwhile, and the queue says so.
    enum class Finish { renamed, stopped, targetExists };
    auto stopAsked = std::make_shared<std::atomic<bool>>(m_stop.isStopped());
    const QMetaObject::Connection onStop =
        QObject::connect(&m_stop, &StopSignal::stopped, &m_stop, [stopAsked] { *stopAsked = true; });
    const auto finish = [part = m_partName, target = m_targetName, stopAsked](DiskFiles &files) {
        files.throwIfWriteFailed();
        files.step(DiskStep::sync);
        if (files.part.isOpen()) {
            try {
                files.part.sync();
            } catch (...) {
                files.part.cutBackToDurable(); // what was written since the last flush may be lost
                throw;
            }
        }
        if (*stopAsked) {
            files.part.close();
            return Finish::stopped;
        }
        try {
            files.step(DiskStep::rename);
            if (files.folder.contains(target) || !files.folder.renameWithoutReplacing(part, target)) {
                files.part.close();
                return Finish::targetExists;
            }
            files.folder.sync();
        } catch (const FileFailure &error) {
            throw FileFailure(error.text(), FileStep::renamePart, QString());
        }
        files.part.dropRecord(); // the complete file needs none
        files.part.close();      // the lock ends here, under the final name
        return Finish::renamed;
    };
    m_fileStep = FileStep::syncPart;
    const Finish finished = co_await m_writer.run(finish);
    QObject::disconnect(onStop);
    onWritten();
    if (finished == Finish::stopped) {
        check(); // the stop's own reason
        throw DownloadFailure(QStringLiteral("下载已暂停"));
    }
    if (finished == Finish::targetExists)
        throw DownloadFailure(QStringLiteral("目标文件已存在，保留临时文件"));
}

void TransferAttempt::check() const
{
    if (m_context.stopped())
        throw DownloadFailure(QStringLiteral("下载已暂停"));
}

void TransferAttempt::setPhase(DownloadPhase phase)
{
    m_context.phaseChanged(phase);
}

void TransferAttempt::handOver(Fetch &fetch)
{
    if (fetch.lane)
        fetch.lane->append(fetch.filled);
    fetch.filled = 0;
}

qint64 TransferAttempt::handedOver() const
{
    qint64 handed = 0;
    for (const std::unique_ptr<Fetch> &fetch : m_fetches)
        handed += fetch->position() - fetch->from;
    return handed;
}

void TransferAttempt::onWritten()
{
    const qint64 length = m_writer.length();
    if (length <= m_received)
        return;
    AttemptProgress progress{length, length - m_received, std::nullopt};
    m_received = length;
    if (m_context.stopped()) { // the speed of a stopped job stays 0
        m_context.progressed(progress);
        return;
    }
    const auto now = steady_clock::now();
    const qint64 ms = duration_cast<microseconds>(now - m_windowStart).count() / 1000;
    if (ms >= m_context.timings.speedWindow.count()) {
        progress.speed = double(m_received - m_windowBytes) * 1000.0 / double(std::max<qint64>(ms, 1));
        m_windowStart = now;
        m_windowBytes = m_received;
    }
    m_context.progressed(progress);
}

void TransferAttempt::open(Fetch &fetch, const QUrl &url)
{
    closeConnection(fetch);
    fetch.connection = new StorageConnection(url, m_tls, fetch.headers);
    announceConnection();
}

void TransferAttempt::closeConnection(Fetch &fetch)
{
    if (!fetch.connection)
        return;
    // Closed forcefully at once; deleted later, since this can run inside one of its signals.
    StorageConnection *connection = fetch.connection.data();
    fetch.connection = nullptr;
    announceConnection();
    connection->abort();
    connection->deleteLater();
}

void TransferAttempt::closeConnections()
{
    for (const std::unique_ptr<Fetch> &fetch : m_fetches)
        closeConnection(*fetch);
}

void TransferAttempt::announceConnection()
{
    StorageConnection *live = nullptr;
    for (const std::unique_ptr<Fetch> &fetch : m_fetches) {
        if (fetch->connection) {
            live = fetch->connection.data();
            break;
        }
    }
    if (live == m_announced)
        return;
    m_announced = live;
    m_context.connectionChanged(live);
}

} // namespace quarlo
