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
    closeConnection();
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
    closeConnection();
    const bool stopped = m_context.stopped();
    if (!stopped)
        handOver();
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
    co_await connectFollowingRedirects();
    if (checkResponse())
        co_await receive();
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
    // The length is read under the writer's lock, so no other queue can change it afterwards. A
    // missing file is created only once the body arrives.
    constexpr qint64 alreadySaved = -1;
    const auto open = [folder = m_folder, part = m_partName, target = m_targetName,
                       size = m_size](DiskFiles &files) {
        files.folder.open(folder);
        // A final file of the job's size, a regular file, is this file saved before (by an earlier
        // run, or by the same task queued again): the job is done without fetching or touching it.
        // Anything else under that name is never written over.
        if (files.folder.contains(target)) {
            if (files.folder.regularFileSize(target) == size)
                return alreadySaved;
            throw DownloadFailure(QStringLiteral("目标文件已存在，请选择其他保存目录"));
        }
        takePartFile(files.part.openExisting(files.folder, part));
        return files.part.isOpen() ? files.part.size() : qint64(0);
    };
    const qint64 length = co_await m_writer.run(open);
    check();
    if (length == alreadySaved) {
        m_received = m_size;
        m_context.progressed({m_received, 0, std::nullopt});
        m_context.foundSaved();
        m_alreadySaved = true;
        co_return;
    }
    m_received = length;
    m_context.progressed({m_received, 0, std::nullopt});
    m_accepted = length;
    if (m_received > m_size)
        throw DownloadFailure(QStringLiteral("临时文件长度异常，请更换目录重新下载"));
    const Completion previous = m_context.previousTurn;
    co_await previous.wait();
    check();
    auto lookup = m_context.resolveLink(m_context.tid, m_context.fid, &m_stop); // in line from here on
    m_context.turn.complete();
    m_link = co_await lookup;
    check();
    setPhase(DownloadPhase::connecting);
    m_headers = {{"User-Agent", m_link.userAgent.toUtf8()}, {"Accept-Encoding", "identity"}};
    if (m_received > 0)
        m_headers.emplaceBack("Range", "bytes=" + QByteArray::number(m_received) + '-');
}

QCoro::Task<> TransferAttempt::connectFollowingRedirects()
{
    // One request per hop, every address checked before anything is sent to it.
    QUrl url = m_link.url;
    for (int hops = 0;; ++hops) {
        check();
        if (!m_context.linkFilter(url))
            throw DownloadFailure(QStringLiteral("已阻止非百度下载地址，不会转用本站中转"));
        open(url);
        co_await awaitHead();
        if (!isRedirect(m_connection->status()))
            co_return;
        const auto location = singleHeader(m_connection->values("location"), "location");
        const QUrl next = location ? parseDownloadReferenceHeader(*location) : QUrl();
        if (!next.isValid() || hops == maxRedirects)
            throw DownloadFailure(QStringLiteral("百度下载重定向无效"));
        url = url.resolved(next);
        qCDebug(lcDownload).noquote() << "redirect" << m_connection->status() << "to" << loggableUrl(url);
        m_connection->abort();
    }
}

QCoro::Task<> TransferAttempt::awaitHead()
{
    const DownloadTimings &timings = m_context.timings;
    // A connection can fail while it is being set up, before anyone listens: only an unfinished
    // one is waited for.
    if (!m_connection->isRequestWritten() && !m_connection->isFinished() &&
        co_await progress(m_connection.data(), timings.openTimeout, &StorageConnection::requestWritten,
                          &StorageConnection::headReceived) == Progress::timedOut) {
        timedOut(*m_connection, QStringLiteral("Connecting to the download server timed out after %1 s"),
                 timings.openTimeout);
    }
    usable(m_connection);
    check();
    while (!m_connection->hasHead()) {
        if (m_connection->isFinished())
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: no status"));
        if (co_await progress(m_connection.data(), timings.headTimeout, &StorageConnection::headReceived) ==
            Progress::timedOut) {
            timedOut(*m_connection, QStringLiteral("The download server sent no answer within %1 s"),
                     timings.headTimeout);
        }
        usable(m_connection);
    }
}

bool TransferAttempt::checkResponse()
{
    check();
    return checkStorageResponse(m_connection->status(), m_connection->headers(), m_received, m_size) ==
           ResponseVerdict::receiveBody;
}

QCoro::Task<> TransferAttempt::receive()
{
    // From the socket's bounded buffer into the writer's buffers, which its thread appends to the
    // temporary file. `received` follows the writes (onWritten).
    setPhase(DownloadPhase::transferring);
    const auto create = [part = m_partName, expected = m_received](DiskFiles &files) {
        if (!files.part.isOpen())
            takePartFile(files.part.createNew(files.folder, part));
        if (files.part.size() != expected) // another writer came between the two looks
            throw partFileInUse();
    };
    m_fileStep = FileStep::createPart;
    co_await m_writer.run(create);
    m_fileStep = FileStep::writePart;
    check();
    m_context.receiving(true);
    m_windowStart = steady_clock::now();
    m_windowBytes = m_received;
    StorageConnection &reply = *m_connection;
    // Beyond the readers' bound, a large body is read here too.
    if (m_size - m_accepted > m_context.loopBodyLimit && BodyPump::hasRoom()) {
        if (std::unique_ptr<BodySource> body = reply.detachBody()) {
            co_await pump(std::move(body));
            co_return;
        }
    }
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
            char *buffer = m_writer.buffer();
            if (!buffer) {
                full = true;
                break;
            }
            qint64 room = PartWriter::bufferSize - m_filled;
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
            const qint64 n = reply.read(buffer + m_filled, room);
            if (limiter)
                limiter->giveBack(room - std::max<qint64>(n, 0));
            if (n <= 0)
                break;
            check();
            if (m_accepted + m_filled + n > m_size) {
                handOver(); // what came before this chunk is kept
                throw DownloadFailure(QStringLiteral("响应超过文件预期长度"));
            }
            if (m_filled == 0)
                m_filledSince = steady_clock::now();
            m_filled += n;
            if (m_filled == PartWriter::bufferSize)
                handOver();
        }
        // A buffer goes to the writer when it is full: one hand-over (and one wake of its thread)
        // per socket read would cost more than the write. A slow or paused body is handed over
        // after a few ms.
        if (m_filled > 0 &&
            (usable(m_connection).isFinished() || steady_clock::now() - m_filledSince >= handOverDelay))
            handOver();
        onWritten();
        m_writer.throwIfFailed();
        if (usable(m_connection).isFinished())
            break;
        if (full) {
            // Back-pressure: the socket is not read until a buffer is free, so the server waits
            // for a slow disk. Writing is not waiting for a chunk: the stall clock does not run.
            m_writer.wakeOnProgress();
            if (!m_writer.buffer()) {
                AnySignal freed;
                freed.on(&m_writer, &PartWriter::progressed)
                    .on(m_connection.data(), &StorageConnection::finished);
                co_await freed;
            }
        } else if ((m_filled > 0 || m_accepted > m_writer.length()) && !catchUp.isActive()) {
            catchUp.start(handOverDelay);
        }
        if (!full && limited.count() >= 0) {
            // The socket is not read until the limit allows: the server waits, and the stall clock
            // does not run.
            limitWait.start(std::max(limited, std::chrono::milliseconds(1)));
            AnySignal allowed;
            allowed.on(&limitWait, &QTimer::timeout)
                .on(m_connection.data(), &StorageConnection::finished)
                .on(&m_writer, &PartWriter::failed);
            co_await allowed;
        } else if (!full && !co_await waiter.next()) {
            timedOut(reply, QStringLiteral("The download stalled: no data for %1 s"),
                     m_context.timings.chunkTimeout);
        }
        usable(m_connection);
    }
}

QCoro::Task<> TransferAttempt::pump(std::unique_ptr<BodySource> body)
{
    // The loop takes in the writes as they go. An abort of the connection (pause, cancel) or a
    // failed write stops the reader and ends the attempt at once: a stopped reader appends
    // nothing more, so the writer can be closed without waiting for its thread.
    const DownloadTimings &timings = m_context.timings;
    const BodyPump::Settings settings{m_size - m_accepted, timings.chunkTimeout, handOverDelay,
                                      m_context.limiter};
    m_pump = std::make_unique<BodyPump>(std::move(body), m_writer.intake(), settings);
    BodyPump &pump = *m_pump;
    StorageConnection *connection = m_connection.data();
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
        if (!m_connection || m_connection->isFinished()) {
            pump.stop();
            usable(m_connection);
            throw NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
        }
        try {
            m_writer.throwIfFailed();
        } catch (...) {
            pump.stop();
            throw;
        }
    }
    m_accepted += pump.accepted();
    if (const std::exception_ptr failure = pump.failure())
        std::rethrow_exception(failure);
    m_writer.throwIfFailed();
    check();
    if (!pump.isComplete()) // stopped for a reason that has no failure of its own
        throw NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
}

QCoro::Task<> TransferAttempt::complete()
{
    // The response is over: nothing is left for pause or cancel to abort.
    closeConnection();
    check();
    if (m_accepted != m_size)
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

void TransferAttempt::handOver()
{
    m_writer.append(m_filled);
    m_accepted += m_filled;
    m_filled = 0;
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

void TransferAttempt::open(const QUrl &url)
{
    closeConnection();
    m_connection = new StorageConnection(url, m_tls, m_headers);
    m_context.connectionChanged(m_connection);
}

void TransferAttempt::closeConnection()
{
    if (!m_connection)
        return;
    m_context.connectionChanged(nullptr);
    // Closed forcefully at once; deleted later, since this can run inside one of its signals.
    m_connection->abort();
    m_connection->deleteLater();
    m_connection = nullptr;
}

} // namespace quarlo
