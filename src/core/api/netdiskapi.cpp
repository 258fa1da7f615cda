#include "netdiskapi.h"

#include "async/anysignal.h"
#include "async/stopsignal.h"
#include "buildsettings.h"
#include "ecmascript.h"
#include "errors.h"
#include "logging.h"
#include "network.h"
#include "responsebody.h"
#include "text/visibletext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace quarlo {

namespace {

constexpr qsizetype maxBodySize = 0x400000;  // 4 MiB
constexpr qint64 readBufferSize = 64 * 1024; // what Qt may hold for us between two reads
constexpr qsizetype maxTelemetryBatch = 128;

bool isRootAddress(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           url.path(QUrl::FullyEncoded) == QLatin1String("/") && !url.hasQuery() && !url.hasFragment();
}

NetworkFailure clientClosed()
{
    return NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Client is closed"));
}

// Qt's own words for an aborted request.
NetworkFailure operationCanceled()
{
    return NetworkFailure(NetworkFailure::Kind::other, QStringLiteral("Operation canceled"));
}

// A stop that was given and has come, or whose owner is gone.
bool hasStopped(bool given, const QPointer<StopSignal> &stop)
{
    return given && (!stop || stop->isStopped());
}

// Form-style encoding of a query value: unreserved characters stay, a space becomes "+", every
// other UTF-8 byte becomes %XX.
QString queryValue(const QString &text)
{
    QByteArray encoded = QUrl::toPercentEncoding(text);
    encoded.replace("%20", "+");
    return QString::fromLatin1(encoded);
}

// Owns a reply for one call: aborts it if the call ends before the reply has (a time-out, an
// oversized body, an exception anywhere), so that the stream is always cancelled.
struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ReplyGuard() = default;
    ReplyGuard(const ReplyGuard &) = delete;
    ReplyGuard &operator=(const ReplyGuard &) = delete;
    ~ReplyGuard()
    {
        if (!reply)
            return;
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};

// The last `netdisk_session` cookie that the response sets, as "name=value". Qt joins repeated
// Set-Cookie headers with newlines, which parseCookies splits again, in order.
std::optional<QString> sessionCookieOf(const QNetworkReply &reply)
{
    std::optional<QString> found;
    for (const auto &[name, value] : reply.rawHeaderPairs()) {
        if (name.compare("set-cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QNetworkCookie &cookie : QNetworkCookie::parseCookies(value)) {
            if (cookie.name() == "netdisk_session")
                found = QString::fromLatin1(cookie.name() + '=' + cookie.value());
        }
    }
    return found;
}

// Built outside the coroutines: GCC 12 cannot keep a braced list of literals in a coroutine frame.
QString tidPath(const QString &endpoint, const QString &tid)
{
    return queryPath(endpoint, {{QStringLiteral("tid"), tid}});
}

} // namespace

QString queryPath(const QString &path, const QList<std::pair<QString, QString>> &members)
{
    QString query;
    for (const auto &[name, value] : members) {
        if (!query.isEmpty())
            query += u'&';
        query += queryValue(name) + u'=' + queryValue(value);
    }
    return path + u'?' + query;
}

QString normalizedCardCode(const QString &code)
{
    return removeEcmaSpace(code).toUpper();
}

NetdiskApi::NetdiskApi(const QUrl &baseUri, const NetworkSettings &settings, const ApiTimings &timings,
                       QObject *parent)
    : QObject(parent), m_baseUri(baseUri), m_settings(settings), m_timings(timings),
      m_tls(tlsConfiguration(settings))
{
    m_client.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_resolveChain.complete();
    m_reportTimer.setSingleShot(true);
    connect(&m_reportTimer, &QTimer::timeout, this, [this] { flushReports(); });
    if (!isRootAddress(baseUri))
        throw InvalidArgument(QStringLiteral("服务地址必须为 HTTPS 根地址"));
}

NetdiskApi::~NetdiskApi()
{
    // Aborting the replies resumes every waiting call, resolution and flush right here, while
    // the members still exist; the token stops anything that would resume later.
    close();
    *m_alive = false;
}

QCoro::Task<QJsonObject> NetdiskApi::call(QString path, std::optional<QJsonObject> data,
                                          std::optional<std::chrono::milliseconds> timeout, StopSignal *stop)
{
    // The endpoint alone: bodies carry the card and extraction codes, and the cookie is never
    // anybody's business.
    const QString endpoint = visibleText(path.section(u'?', 0, 0));
    qCDebug(lcApi).noquote() << (data ? "POST" : "GET") << endpoint;
    const bool mayRenew = m_renewalCode && path != QLatin1String("card/info");
    const std::shared_ptr<bool> alive = m_alive;
    for (bool renewed = false;; renewed = true) {
        bool lost = false;
        try {
            QJsonObject answer = co_await exchange(path, data, timeout, stop);
            qCDebug(lcApi).noquote() << endpoint << "answered";
            co_return answer;
        } catch (const SessionLost &) {
            lost = mayRenew && !renewed;
            qCInfo(lcApi).noquote() << endpoint << "failed:" << visibleText(currentErrorText());
            if (!lost)
                throw;
        } catch (...) {
            qCInfo(lcApi).noquote() << endpoint << "failed:" << visibleText(currentErrorText());
            throw;
        }
        // Once per call: a session that is refused again right after the login is not renewed
        // in a loop.
        if (!*alive || !m_renewalCode)
            throw clientClosed();
        qCInfo(lcApi).noquote() << "session lost; logging in again";
        QJsonObject login;
        login.insert(QStringLiteral("code"), *m_renewalCode);
        const QString loginPath = QStringLiteral("card/info");
        co_await exchange(loginPath, login, std::nullopt, stop);
    }
}

QCoro::Task<QJsonObject> NetdiskApi::exchange(QString path, std::optional<QJsonObject> data,
                                              std::optional<std::chrono::milliseconds> timeout,
                                              StopSignal *stop)
{
    if (m_closed)
        throw clientClosed();
    const std::shared_ptr<bool> alive = m_alive;
    const bool stoppable = stop != nullptr;
    const QPointer<StopSignal> stopGuard(stop);
    if (hasStopped(stoppable, stopGuard))
        throw operationCanceled();

    QNetworkRequest request(m_baseUri.resolved(QUrl(QStringLiteral("/api/bdpan/") + path)));
    request.setSslConfiguration(m_tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt's cookie jar would store and send whatever the service sets; only the one session
    // cookie, kept by hand, may ever be sent.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("accept", "application/json");
    if (m_sessionCookie)
        request.setRawHeader("cookie", m_sessionCookie->toLatin1());
    ReplyGuard guard;
    if (data) {
        request.setRawHeader("content-type", "application/json; charset=utf-8");
        guard.reply = m_client.post(request, QJsonDocument(*data).toJson(QJsonDocument::Compact));
    } else {
        guard.reply = m_client.get(request);
    }
    QNetworkReply *const reply = guard.reply;
    reply->setReadBufferSize(readBufferSize);

    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &deadline, [&timedOut] { timedOut = true; });
    deadline.start(timeout.value_or(m_timings.callTimeout));

    // The connection time-out: Qt has none of its own, so a request that has not gone out
    // within it (no connection, or no TLS session) is given up. Any sign of an established
    // connection stops the timer.
    bool notConnected = false;
    QTimer connection;
    connection.setSingleShot(true);
    connect(&connection, &QTimer::timeout, &connection, [&notConnected] { notConnected = true; });
    connect(reply, &QNetworkReply::encrypted, &connection, &QTimer::stop);
    connect(reply, &QNetworkReply::requestSent, &connection, &QTimer::stop);
    connect(reply, &QNetworkReply::metaDataChanged, &connection, &QTimer::stop);
    connection.start(m_timings.connectionTimeout);

    QByteArray body;
    for (;;) {
        const qint64 available = reply->bytesAvailable();
        if (available > 0) {
            // Tested before the chunk is taken, so an oversized answer is never collected whole.
            if (body.size() + available > maxBodySize)
                throw ApiFailure(QStringLiteral("接口响应过大"));
            body += reply->read(available);
            continue;
        }
        if (reply->isFinished())
            break;
        AnySignal wake;
        wake.on(reply, &QNetworkReply::readyRead)
            .on(reply, &QNetworkReply::finished)
            .on(&deadline, &QTimer::timeout)
            .on(&connection, &QTimer::timeout);
        if (stopGuard)
            wake.on(stopGuard.data(), &StopSignal::stopped);
        co_await wake;
        if (!*alive || !guard.reply)
            throw clientClosed();
        if (hasStopped(stoppable, stopGuard))
            throw operationCanceled(); // the guard aborts the reply
        if (timedOut)
            throw ApiFailure(QStringLiteral("连接超时，请重试"));
        if (notConnected) {
            throw NetworkFailure(NetworkFailure::Kind::socket,
                                 QStringLiteral("Connection to %1 timed out").arg(request.url().host()));
        }
    }

    if (transportFailed(*reply))
        throw networkFailure(*reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonObject object;
    try {
        object = decodeResponse(body, status);
    } catch (const ApiFailure &failure) {
        if (status == 401)
            throw SessionLost(failure.message);
        throw;
    }
    // Only a successful answer may set the session.
    if (std::optional<QString> cookie = sessionCookieOf(*reply))
        m_sessionCookie = std::move(cookie);
    co_return object;
}

QCoro::Task<CardInfo> NetdiskApi::login(QString code)
{
    QJsonObject body;
    body.insert(QStringLiteral("code"), normalizedCardCode(code));
    const QJsonObject answer = co_await call(QStringLiteral("card/info"), body);
    co_return CardInfo::fromResponse(answer);
}

QCoro::Task<std::optional<TaskRecord>> NetdiskApi::latestTask()
{
    const QJsonObject answer = co_await call(QStringLiteral("extract/latest"));
    co_return TaskRecord::fromOptionalMember(answer);
}

QCoro::Task<NetdiskApi::Extraction> NetdiskApi::extract(QString link, QString pwd)
{
    QJsonObject body;
    body.insert(QStringLiteral("link"), link);
    body.insert(QStringLiteral("pwd"), pwd);
    const QJsonObject answer = co_await call(QStringLiteral("extract"), body);
    co_return Extraction{TaskRecord::fromResponse(answer), CardInfo::fromOptionalMember(answer)};
}

QCoro::Task<TaskRecord> NetdiskApi::taskStatus(QString tid)
{
    const QString path = tidPath(QStringLiteral("extract/status"), tid);
    const QJsonObject answer = co_await call(path);
    co_return TaskRecord::fromResponse(answer);
}

QCoro::Task<TaskRecord> NetdiskApi::refreshTask(QString tid)
{
    const QString path = tidPath(QStringLiteral("extract/refresh"), tid);
    const QJsonObject answer = co_await call(path, QJsonObject());
    co_return TaskRecord::fromResponse(answer);
}

QCoro::Task<QList<FileEntry>> NetdiskApi::taskFiles(QString tid)
{
    const QString path = tidPath(QStringLiteral("download/list"), tid);
    const QJsonObject answer = co_await call(path);
    co_return FileEntry::listFromResponse(answer);
}

QCoro::Task<QList<HistoryEntry>> NetdiskApi::history()
{
    const QJsonObject answer = co_await call(QStringLiteral("extract/history"));
    co_return HistoryEntry::listFromResponse(answer);
}

void NetdiskApi::close()
{
    if (!m_closed)
        qCDebug(lcApi) << "client closed;" << m_pendingOrder.size() << "telemetry records dropped";
    m_closed = true;
    m_reportTimer.stop();
    m_pendingOrder.clear();
    m_pendingReports.clear();
    m_sessionCookie.reset();
    m_renewalCode.reset();
    // Aborting a reply resumes its call at once, and with it whoever waited for that call;
    // the pointers guard against replies that go away meanwhile.
    QList<QPointer<QNetworkReply>> replies;
    for (QNetworkReply *reply : m_client.findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        replies.append(reply);
    for (const QPointer<QNetworkReply> &reply : std::as_const(replies)) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
    m_client.clearConnectionCache();
}

QCoro::Task<DirectLink> NetdiskApi::resolve(QString tid, QString fid, StopSignal *stop)
{
    const Completion previous = m_resolveChain;
    // The next resolution waits for this one's end, whatever the outcome; completing from a
    // destructor covers returns and exceptions alike.
    struct CompleteOnExit {
        Completion completion;
        ~CompleteOnExit() { completion.complete(); }
    } ended{Completion()};
    m_resolveChain = ended.completion;
    const std::shared_ptr<bool> alive = m_alive;
    const QPointer<StopSignal> stopGuard(stop);
    co_await previous.wait();
    if (!*alive)
        throw clientClosed();
    // Tested after the wait: whoever asked may have stopped while earlier lookups ran.
    if (hasStopped(stop != nullptr, stopGuard))
        throw operationCanceled();
    co_return co_await resolveOnce(std::move(tid), std::move(fid), stopGuard.data());
}

QCoro::Task<DirectLink> NetdiskApi::resolveOnce(QString tid, QString fid, StopSignal *stop)
{
    const QString path =
        queryPath(QStringLiteral("download"), {{QStringLiteral("tid"), tid},
                                               {QStringLiteral("fid"), fid},
                                               {QStringLiteral("link"), QStringLiteral("1")}});
    const QJsonObject response = co_await call(path, std::nullopt, std::nullopt, stop);
    DirectLink link = directLinkFrom(response, m_settings);
    // Host and path only: the query is the link's signature.
    qCDebug(lcApi).noquote() << "direct link of" << visibleText(QString(tid + u'/' + fid)) << "at"
                             << loggableUrl(link.url);
    co_return link;
}

void NetdiskApi::reportDownload(const QJsonObject &record)
{
    if (!m_sessionCookie)
        return;
    const QJsonValue runId = record.value(QStringLiteral("run_id"));
    if (!runId.isString())
        throw InvalidArgument(QStringLiteral("run_id must be a string"));
    // QJsonObject keeps its members sorted by key, not in the order the record lists them;
    // JSON objects are unordered, and the service reads members by name.
    QJsonObject copy = record;
    copy.insert(QStringLiteral("version"), QString::fromLatin1(build::version));
    const QString key = runId.toString();
    if (!m_pendingReports.contains(key))
        m_pendingOrder.append(key);
    m_pendingReports.insert(key, copy);
    if (!m_reportTimer.isActive())
        m_reportTimer.start(m_timings.reportDelay);
}

QCoro::Task<> NetdiskApi::flushReports()
{
    const std::shared_ptr<bool> alive = m_alive;
    if (m_flushInFlight) {
        const Completion inFlight = *m_flushInFlight;
        co_await inFlight.wait();
        if (*alive && !m_pendingOrder.isEmpty())
            co_await flushReports();
        co_return;
    }
    if (m_pendingOrder.isEmpty() || !m_sessionCookie)
        co_return;
    co_await sendBatch();
    if (*alive && !m_pendingOrder.isEmpty())
        co_await flushReports();
}

QCoro::Task<> NetdiskApi::sendBatch()
{
    // Taken out before sending, so no record goes out twice and a newer record of the same run
    // waits for the next batch.
    QJsonArray batch;
    while (batch.size() < maxTelemetryBatch && !m_pendingOrder.isEmpty())
        batch.append(m_pendingReports.take(m_pendingOrder.takeFirst()));
    Completion sent;
    m_flushInFlight = sent;
    const std::shared_ptr<bool> alive = m_alive;
    QJsonObject body;
    body.insert(QStringLiteral("reports"), batch);
    qCDebug(lcApi) << "sending" << batch.size() << "telemetry records";
    try {
        co_await call(QStringLiteral("download/telemetry"), body, m_timings.telemetryTimeout);
    } catch (...) {
        // Telemetry is best effort: a failed batch is dropped, never retried or reported.
        qCInfo(lcApi) << "telemetry batch dropped";
    }
    if (*alive)
        m_flushInFlight.reset();
    sent.complete();
}

} // namespace quarlo
