#include "transferattempt.h"

#include "async/anysignal.h"
#include "bodywaiter.h"
#include "downloadqueue.h"
#include "errors.h"
#include "network.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <optional>

namespace quarlo {

namespace {

using namespace std::chrono;

constexpr qint64 readSize = 256 * 1024;
constexpr int maxRedirects = 5;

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

// The value of a header that is read as one value; receiving it more than once is an error.
std::optional<QByteArray> singleHeader(const StorageConnection &reply, const QByteArray &name)
{
    const QList<QByteArray> values = reply.values(name);
    if (values.isEmpty())
        return std::nullopt;
    if (values.size() > 1) {
        throw NetworkFailure(NetworkFailure::Kind::protocol,
                             QStringLiteral("HTTP protocol error: more than one value for the header %1")
                                 .arg(QString::fromLatin1(name)));
    }
    return values.constFirst();
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool confirmsRange(const StorageConnection &reply, qint64 received, qint64 size)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes ([0-9]+)-([0-9]+)/([0-9]+)")));
    const QString contentRange =
        QString::fromLatin1(singleHeader(reply, "content-range").value_or(QByteArray()));
    const QRegularExpressionMatch match = pattern.match(contentRange);
    if (reply.status() != 206 || !match.hasMatch())
        return false;
    const auto first = headerDecimal(match.captured(1).toLatin1());
    const auto last = headerDecimal(match.captured(2).toLatin1());
    const auto total = headerDecimal(match.captured(3).toLatin1());
    return first == received && last == size - 1 && total == size;
}

// A range from the end of a complete file cannot be satisfied: storage servers answer 416 with
// the size they hold, which confirms that the temporary file is the whole file.
bool confirmsCompleteFile(const StorageConnection &reply, qint64 received, qint64 size)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes \\*/([0-9]+)")));
    if (reply.status() != 416 || size <= 0 || received != size)
        return false;
    const QRegularExpressionMatch match =
        pattern.match(QString::fromLatin1(singleHeader(reply, "content-range").value_or(QByteArray())));
    return match.hasMatch() && headerDecimal(match.captured(1).toLatin1()) == size;
}

DownloadFailure partFileInUse()
{
    return DownloadFailure(QStringLiteral("临时文件正被另一个下载任务写入，已停止以避免文件损坏"));
}

} // namespace

TransferAttempt::TransferAttempt(DownloadQueue &queue, DownloadJob &job, StopSignal &stop)
    : m_queue(queue), m_job(job), m_stop(stop), m_queueAlive(queue.m_alive), m_size(job.size),
      m_tls(tlsConfiguration(queue.m_settings))
{
}

TransferAttempt::~TransferAttempt()
{
    if (*m_queueAlive) // the job belongs to the queue
        m_job.stopwatch.stop();
    m_file.close();
    closeConnection();
}

QCoro::Task<> TransferAttempt::run()
{
    co_await prepare();
    co_await connectFollowingRedirects();
    if (checkResponse())
        co_await receive();
    co_await complete();
}

QCoro::Task<> TransferAttempt::prepare()
{
    check();
    if (QFileInfo::exists(m_job.targetFile))
        throw DownloadFailure(QStringLiteral("目标文件已存在，请选择其他保存目录"));
    makeFolder(QFileInfo(m_job.partFile).absolutePath());
    // The length is read under the writer's lock, so no other queue can change it afterwards. A
    // missing file is created only once the body arrives.
    if (QFileInfo::exists(m_job.partFile)) {
        takePartFile(m_file.openExisting(m_job.partFile));
        m_job.received = m_file.isOpen() ? m_file.size() : 0;
    } else {
        m_job.received = 0;
    }
    if (m_job.received > m_size)
        throw DownloadFailure(QStringLiteral("临时文件长度异常，请更换目录重新下载"));
    setPhase(DownloadPhase::resolving);
    m_link = co_await m_queue.m_resolveLink(m_job.tid, m_job.fid, &m_stop);
    check();
    setPhase(DownloadPhase::connecting);
    m_headers = {{"User-Agent", m_link.userAgent.toUtf8()}, {"Accept-Encoding", "identity"}};
    if (m_job.received > 0)
        m_headers.emplaceBack("Range", "bytes=" + QByteArray::number(m_job.received) + '-');
}

QCoro::Task<> TransferAttempt::connectFollowingRedirects()
{
    // One request per hop, every address checked before anything is sent to it.
    QUrl url = m_link.url;
    for (int hops = 0;; ++hops) {
        check();
        if (!m_queue.m_linkFilter(url))
            throw DownloadFailure(QStringLiteral("已阻止非百度下载地址，不会转用本站中转"));
        open(url);
        co_await awaitHead();
        if (!isRedirect(m_connection->status()))
            co_return;
        const auto location = singleHeader(*m_connection, "location");
        const QUrl next = location ? parseDownloadReferenceHeader(*location) : QUrl();
        if (!next.isValid() || hops == maxRedirects)
            throw DownloadFailure(QStringLiteral("百度下载重定向无效"));
        url = url.resolved(next);
        m_connection->abort();
    }
}

QCoro::Task<> TransferAttempt::awaitHead()
{
    const DownloadTimings &timings = m_queue.m_timings;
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
    const StorageConnection &reply = *m_connection;
    const int status = reply.status();
    const qint64 received = m_job.received;
    if (status == 401 || status == 403)
        throw DownloadFailure(QStringLiteral("百度拒绝下载，可能为临时链接、账号或网络限制；请重新提取"),
                              true);
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
        throw DownloadFailure(QStringLiteral("百度暂时繁忙（%1）").arg(status), true);
    if (confirmsCompleteFile(reply, received, m_size))
        return false;
    const bool whole = received == 0 && status == 200;
    if (received == 0 && status != 200 && status != 206)
        throw DownloadFailure(QStringLiteral("百度返回 HTTP %1").arg(status));
    if (!whole && !confirmsRange(reply, received, m_size))
        throw DownloadFailure(QStringLiteral("百度未确认续传位置，已停止以避免文件损坏"));
    if (const auto declared = singleHeader(reply, "content-length")) {
        const auto length = headerDecimal(declared->trimmed());
        if (!length)
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: invalid content length"));
        if (*length != m_size - received)
            throw DownloadFailure(QStringLiteral("文件长度发生变化，请重新提取"));
    }
    if (const auto encoding = singleHeader(reply, "content-encoding"); encoding && *encoding != "identity")
        throw DownloadFailure(QStringLiteral("下载响应编码异常"));
    return true;
}

QCoro::Task<> TransferAttempt::receive()
{
    // Straight from the socket's bounded buffer into the temporary file.
    setPhase(DownloadPhase::transferring);
    if (!m_file.isOpen())
        takePartFile(m_file.createNew(m_job.partFile));
    if (m_file.size() != m_job.received) // another writer came between the two looks
        throw partFileInUse();
    m_job.stopwatch.start();
    const milliseconds speedWindow = m_queue.m_timings.speedWindow;
    auto windowStart = steady_clock::now();
    qint64 windowBytes = m_job.received;
    QByteArray chunk(readSize, Qt::Uninitialized);
    StorageConnection &reply = *m_connection;
    BodyWaiter waiter(&reply, m_queue.m_timings.chunkTimeout);
    for (;;) {
        for (;;) {
            const qint64 n = reply.read(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            check();
            if (m_job.received + n > m_size)
                throw DownloadFailure(QStringLiteral("响应超过文件预期长度"));
            m_file.write(chunk.constData(), n);
            m_job.received += n;
            m_job.transferred += n;
            const auto now = steady_clock::now();
            const qint64 ms = duration_cast<microseconds>(now - windowStart).count() / 1000;
            if (ms < speedWindow.count())
                continue;
            m_job.speed = double(m_job.received - windowBytes) * 1000.0 / double(std::max<qint64>(ms, 1));
            m_queue.m_onChange();
            windowStart = now;
            windowBytes = m_job.received;
        }
        if (usable(m_connection).isFinished())
            break;
        if (!co_await waiter.next())
            timedOut(reply, QStringLiteral("The download stalled: no data for %1 s"),
                     m_queue.m_timings.chunkTimeout);
        usable(m_connection);
    }
}

QCoro::Task<> TransferAttempt::complete()
{
    // The response is over: nothing is left for pause or cancel to abort.
    closeConnection();
    check();
    if (m_job.received != m_size)
        throw DownloadFailure(QStringLiteral("文件尚未完整传输"), true);
    co_await m_file.commit();
    // A pause or cancel during the flush keeps the file under its temporary name, so that the
    // job's state and the disk agree; the next attempt finds it complete.
    check();
    if (QFileInfo::exists(m_job.targetFile))
        throw DownloadFailure(QStringLiteral("目标文件已存在，保留临时文件"));
    renameWithoutReplacing(m_job.partFile, m_job.targetFile);
}

void TransferAttempt::check() const
{
    if (!*m_queueAlive)
        throw DownloadFailure(QStringLiteral("下载已暂停"));
    m_queue.check(m_job);
}

void TransferAttempt::setPhase(DownloadPhase phase)
{
    m_job.phase = phase;
    m_queue.m_onChange();
}

void TransferAttempt::takePartFile(PartFile::Open opened)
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

void TransferAttempt::open(const QUrl &url)
{
    closeConnection();
    m_connection = new StorageConnection(url, m_tls, m_headers);
    m_job.activeConnection = m_connection;
}

void TransferAttempt::closeConnection()
{
    if (*m_queueAlive && m_job.activeConnection == m_connection)
        m_job.activeConnection = nullptr;
    if (!m_connection)
        return;
    // Closed forcefully at once; deleted later, since this can run inside one of its signals.
    m_connection->abort();
    m_connection->deleteLater();
    m_connection = nullptr;
}

} // namespace quarlo
