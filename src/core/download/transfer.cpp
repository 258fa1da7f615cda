// One attempt to download a job's file: continue the temporary file from its length, follow
// redirects by hand on the storage domain only, accept exactly the missing bytes, append them as
// they arrive and rename the complete file.
#include "async/anysignal.h"
#include "downloadqueue.h"
#include "errors.h"
#include "network.h"
#include "partfile.h"
#include "storageconnection.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <optional>

namespace quarlo {

namespace {

using namespace std::chrono;

constexpr qint64 readSize = 256 * 1024;
constexpr int maxRedirects = 5;

// Everything an attempt holds once its client exists. The destructor is the clean-up that runs
// however the attempt ends.
class Attempt
{
public:
    Attempt(DownloadJob &job, std::shared_ptr<bool> queueAlive)
        : m_job(job), m_queueAlive(std::move(queueAlive))
    {
    }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;
    ~Attempt()
    {
        if (*m_queueAlive) // the job belongs to the queue
            m_job.stopwatch.stop();
        file.close();
        if (*m_queueAlive) {
            m_job.activeRequest = nullptr;
            m_job.activeClient = nullptr;
        }
        close();
    }

    // A new connection for the next request; the previous one is closed.
    void open(const QUrl &url, const QSslConfiguration &tls, const StorageConnection::Headers &headers)
    {
        close();
        client = new StorageConnection(url, tls, headers);
        m_job.activeClient = client;
        m_job.activeRequest = client;
    }

    QPointer<StorageConnection> client;
    PartFile file;

private:
    void close()
    {
        if (!client)
            return;
        // Closed forcefully at once; deleted later, since this can run inside one of its signals.
        client->abort();
        client->deleteLater();
        client = nullptr;
    }

    DownloadJob &m_job;
    std::shared_ptr<bool> m_queueAlive;
};

enum class Progress { arrived, timedOut };

// Waits for one of the connection's signals or its end, at most `limit`.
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

// Resumes the body loop on the connection's readyRead or end, or once it has waited `limit` without
// either. Set up once per response: a timer and connections per chunk would cost more than the
// chunk. The stall timer is armed lazily and re-armed for what is left of the current wait, so a
// chunk costs only a clock reading; time spent writing never counts.
class BodyWaiter
{
public:
    BodyWaiter(StorageConnection *reply, milliseconds limit) : m_limit(limit)
    {
        m_timer.setSingleShot(true);
        // m_timer is the context of every connection: they end with this object.
        QObject::connect(reply, &StorageConnection::readyRead, &m_timer, [this] { wake(); });
        QObject::connect(reply, &StorageConnection::finished, &m_timer, [this] { wake(); });
        QObject::connect(reply, &QObject::destroyed, &m_timer, [this] { wake(); });
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { onTimer(); });
    }
    BodyWaiter(const BodyWaiter &) = delete;
    BodyWaiter &operator=(const BodyWaiter &) = delete;

    // co_await: true when the connection moved, false after `limit` without a chunk.
    auto next()
    {
        struct Awaiter {
            BodyWaiter &waiter;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                waiter.m_handle = handle;
                waiter.m_timedOut = false;
                waiter.m_waitStart = steady_clock::now();
                if (!waiter.m_timer.isActive())
                    waiter.m_timer.start(waiter.m_limit);
            }
            bool await_resume() const noexcept { return !waiter.m_timedOut; }
        };
        return Awaiter{*this};
    }

private:
    void wake()
    {
        if (const auto handle = std::exchange(m_handle, nullptr))
            handle.resume(); // may end the coroutine and destroy this object
    }
    void onTimer()
    {
        if (!m_handle)
            return;
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - m_waitStart);
        if (waited < m_limit) {
            m_timer.start(m_limit - waited);
            return;
        }
        m_timedOut = true;
        wake();
    }

    milliseconds m_limit;
    QTimer m_timer;
    std::coroutine_handle<> m_handle;
    steady_clock::time_point m_waitStart;
    bool m_timedOut = false;
};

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

bool confirmsRange(const StorageConnection &reply, qint64 received, qint64 size)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes ([0-9]+)-([0-9]+)/([0-9]+)")));
    const int status = reply.status();
    const QString contentRange =
        QString::fromLatin1(singleHeader(reply, "content-range").value_or(QByteArray()));
    const QRegularExpressionMatch match = pattern.match(contentRange);
    if (status != 206 || !match.hasMatch())
        return false;
    const auto first = headerDecimal(match.captured(1).toLatin1());
    const auto last = headerDecimal(match.captured(2).toLatin1());
    const auto total = headerDecimal(match.captured(3).toLatin1());
    return first == received && last == size - 1 && total == size;
}

} // namespace

QCoro::Task<> DownloadQueue::transfer(DownloadJob &job)
{
    const auto alive = m_alive;
    const qint64 size = job.size;

    // Preparation.
    check(job);
    if (QFileInfo::exists(job.targetFile))
        throw DownloadFailure(QStringLiteral("目标文件已存在，请选择其他保存目录"));
    makeFolder(QFileInfo(job.partFile).absolutePath());
    const QFileInfo part(job.partFile);
    job.received = part.exists() ? part.size() : 0;
    if (job.received > size)
        throw DownloadFailure(QStringLiteral("临时文件长度异常，请更换目录重新下载"));
    job.phase = QStringLiteral("正在获取百度直链…");
    m_onChange();
    const DirectLink link = co_await m_resolveLink(job.tid, job.fid);
    if (!*alive)
        throw DownloadFailure(QStringLiteral("下载已暂停"));
    check(job);
    job.phase = QStringLiteral("正在连接百度下载服务器…");
    m_onChange();
    Attempt attempt(job, alive);
    StorageConnection::Headers headers = {{"User-Agent", link.userAgent.toUtf8()},
                                          {"Accept-Encoding", "identity"}};
    if (job.received > 0)
        headers.emplaceBack("Range", "bytes=" + QByteArray::number(job.received) + '-');

    // Connection: one request per hop, every address checked before anything is sent to it.
    const QSslConfiguration tls = tlsConfiguration(m_settings);
    QUrl url = link.url;
    for (int hops = 0;; ++hops) {
        check(job);
        if (!m_linkFilter(url))
            throw DownloadFailure(QStringLiteral("已阻止非百度下载地址，不会转用本站中转"));
        attempt.open(url, tls, headers);

        if (!attempt.client->isRequestWritten() &&
            co_await progress(attempt.client.data(), m_timings.openTimeout,
                              &StorageConnection::requestWritten,
                              &StorageConnection::headReceived) == Progress::timedOut) {
            timedOut(*attempt.client,
                     QStringLiteral("Connecting to the download server timed out after %1 s"),
                     m_timings.openTimeout);
        }
        usable(attempt.client);
        check(job);
        while (!attempt.client->hasHead()) {
            if (attempt.client->isFinished())
                throw NetworkFailure(NetworkFailure::Kind::protocol,
                                     QStringLiteral("HTTP protocol error: no status"));
            if (co_await progress(attempt.client.data(), m_timings.headTimeout,
                                  &StorageConnection::headReceived) == Progress::timedOut) {
                timedOut(*attempt.client, QStringLiteral("The download server sent no answer within %1 s"),
                         m_timings.headTimeout);
            }
            usable(attempt.client);
        }

        const int status = attempt.client->status();
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
            break;
        const auto location = singleHeader(*attempt.client, "location");
        if (!location || hops == maxRedirects)
            throw DownloadFailure(QStringLiteral("百度下载重定向无效"));
        url = url.resolved(QUrl::fromEncoded(*location));
        attempt.client->abort();
    }
    StorageConnection &reply = *attempt.client;
    const int status = reply.status();

    // Response checks.
    check(job);
    if (status == 401 || status == 403)
        throw DownloadFailure(QStringLiteral("百度拒绝下载，可能为临时链接、账号或网络限制；请重新提取"),
                              true);
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
        throw DownloadFailure(QStringLiteral("百度暂时繁忙（%1）").arg(status), true);
    const bool whole = job.received == 0 && status == 200;
    if (job.received == 0 && status != 200 && status != 206)
        throw DownloadFailure(QStringLiteral("百度返回 HTTP %1").arg(status));
    if (!whole && !confirmsRange(reply, job.received, size))
        throw DownloadFailure(QStringLiteral("百度未确认续传位置，已停止以避免文件损坏"));
    if (const auto declared = singleHeader(reply, "content-length")) {
        const auto length = headerDecimal(declared->trimmed());
        if (!length)
            throw NetworkFailure(NetworkFailure::Kind::protocol,
                                 QStringLiteral("HTTP protocol error: invalid content length"));
        if (*length != size - job.received)
            throw DownloadFailure(QStringLiteral("文件长度发生变化，请重新提取"));
    }
    if (const auto encoding = singleHeader(reply, "content-encoding"); encoding && *encoding != "identity")
        throw DownloadFailure(QStringLiteral("下载响应编码异常"));

    // Receiving: straight from the socket's bounded buffer into the temporary file.
    job.phase = QStringLiteral("百度直连下载中");
    m_onChange();
    attempt.file.openForAppend(job.partFile);
    job.stopwatch.start();
    auto windowStart = steady_clock::now();
    qint64 windowBytes = job.received;
    QByteArray chunk(readSize, Qt::Uninitialized);
    BodyWaiter waiter(&reply, m_timings.chunkTimeout);
    for (;;) {
        for (;;) {
            const qint64 n = reply.read(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            check(job);
            if (job.received + n > size)
                throw DownloadFailure(QStringLiteral("响应超过文件预期长度"));
            attempt.file.write(chunk.constData(), n);
            job.received += n;
            job.transferred += n;
            const auto now = steady_clock::now();
            const qint64 ms = duration_cast<microseconds>(now - windowStart).count() / 1000;
            if (ms < m_timings.speedWindow.count())
                continue;
            job.speed = double(job.received - windowBytes) * 1000.0 / double(std::max<qint64>(ms, 1));
            m_onChange();
            windowStart = now;
            windowBytes = job.received;
        }
        if (usable(attempt.client).isFinished())
            break;
        if (!co_await waiter.next())
            timedOut(reply, QStringLiteral("The download stalled: no data for %1 s"), m_timings.chunkTimeout);
        usable(attempt.client);
    }

    // Completion.
    check(job);
    if (job.received != size)
        throw DownloadFailure(QStringLiteral("文件尚未完整传输"), true);
    co_await attempt.file.commit();
    if (!*alive)
        throw DownloadFailure(QStringLiteral("下载已暂停"));
    if (QFileInfo::exists(job.targetFile))
        throw DownloadFailure(QStringLiteral("目标文件已存在，保留临时文件"));
    renameWithoutReplacing(job.partFile, job.targetFile);
}

} // namespace quarlo
