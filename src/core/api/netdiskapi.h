#pragma once

#include "api/directlink.h"
#include "api/taskrecords.h"
#include "async/completion.h"
#include "quarlo_core_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quarlo {

class StopSignal;

// The durations of the service client. Production uses the defaults; tests shorten them.
struct ApiTimings {
    std::chrono::milliseconds callTimeout{30000};       // a whole call, unless the caller gives one
    std::chrono::milliseconds connectionTimeout{15000}; // until the request has gone out
    std::chrono::milliseconds telemetryTimeout{5000};   // one telemetry batch
    std::chrono::milliseconds reportDelay{250};         // first waiting record -> flush
};

// "path?query" for call(): each value percent-encoded as a URL query value (UTF-8, a space as
// "+"), members in the given order.
QString queryPath(const QString &path, const QList<std::pair<QString, QString>> &members);

// A card code as the service expects it: without any white space, in upper case.
QString normalizedCardCode(const QString &code);

// The client of the extraction service: JSON calls under /api/bdpan/ with the one session
// cookie, direct-link resolution one at a time, and batched download telemetry.
class QUARLO_CORE_EXPORT NetdiskApi : public QObject
{
    Q_OBJECT

public:
    // Throws InvalidArgument("服务地址必须为 HTTPS 根地址") unless baseUri is an https address with
    // the path "/" and no user information, query or fragment.
    NetdiskApi(const QUrl &baseUri, const NetworkSettings &settings, const ApiTimings &timings = {},
               QObject *parent = nullptr);
    ~NetdiskApi() override;

    // GET when data is empty, else POST of data. Fails with ApiFailure for every answer it
    // understands, passes platform errors on as NetworkFailure. timeout defaults to callTimeout.
    // A stop (if any) that comes before the answer aborts the request: the call fails with
    // NetworkFailure "Operation canceled", also when the stop came before the call.
    QCoro::Task<QJsonObject> call(QString path, std::optional<QJsonObject> data = std::nullopt,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                  StopSignal *stop = nullptr);

    // One method per endpoint of the service. Each fails like call(), and with
    // ApiFailure("服务响应格式无效") when the answer lacks what it must carry.

    // `card/info` with the normalised code; a successful answer sets the session cookie.
    QCoro::Task<CardInfo> login(QString code);
    // `extract/latest`: the card's latest task, when the service has one.
    QCoro::Task<std::optional<TaskRecord>> latestTask();
    // `extract` of a share address with its extraction code (empty when the share has none).
    struct Extraction {
        TaskRecord task;
        std::optional<CardInfo> card; // the card with its remaining uses, when sent along
    };
    QCoro::Task<Extraction> extract(QString link, QString pwd);
    // `extract/status` of the task tid.
    QCoro::Task<TaskRecord> taskStatus(QString tid);
    // `extract/refresh`: asks the service to restore the task tid.
    QCoro::Task<TaskRecord> refreshTask(QString tid);
    // `download/list` of the ready task tid.
    QCoro::Task<QList<FileEntry>> taskFiles(QString tid);
    // `extract/history`: the card's past extractions, in the order the service lists them.
    QCoro::Task<QList<HistoryEntry>> history();

    // With a card code (normalised), a call that the service answers with 401 logs in again with
    // it once and is sent once more; without (the default), the 401 fails the call. For a client
    // that holds the card for its whole run and has no one to ask.
    void setSessionRenewal(std::optional<QString> cardCode) { m_renewalCode = std::move(cardCode); }

    // Drops waiting telemetry and the session, and aborts every call in flight. Calls made
    // afterwards fail at once.
    void close();

    // The direct link of one file; resolutions run one after another in call order. A resolution
    // whose stop has come by its turn is dropped without a request, and one in flight is aborted
    // by its stop (see call), so that nobody waits for links that nobody wants any more. The stop
    // must outlive the resolution or be destroyed, which counts as a stop.
    QCoro::Task<DirectLink> resolve(QString tid, QString fid, StopSignal *stop = nullptr);

    // Queues a telemetry record (a copy with `version` added) under its `run_id`, replacing a
    // waiting record of the same run in place. Without a session the record is dropped.
    // Throws InvalidArgument when `run_id` is not a string.
    void reportDownload(const QJsonObject &record);

    // Sends the waiting records in batches of at most 128, one batch at a time; completes when
    // nothing waits (or nothing can be sent). Never fails: a failed batch is dropped.
    QCoro::Task<> flushReports();

    const QUrl &baseUri() const { return m_baseUri; }
    // "netdisk_session=<value>", or nothing before login and after close.
    const std::optional<QString> &sessionCookie() const { return m_sessionCookie; }
    qsizetype pendingReportCount() const { return m_pendingOrder.size(); }

private:
    QCoro::Task<QJsonObject> exchange(QString path, std::optional<QJsonObject> data,
                                      std::optional<std::chrono::milliseconds> timeout, StopSignal *stop);
    QCoro::Task<DirectLink> resolveOnce(QString tid, QString fid, StopSignal *stop);
    QCoro::Task<> sendBatch();

    // Waiting telemetry records by run_id, in the order their run_ids were first entered.
    QList<QString> m_pendingOrder;
    QHash<QString, QJsonObject> m_pendingReports;

    QUrl m_baseUri;
    NetworkSettings m_settings;
    ApiTimings m_timings;
    QSslConfiguration m_tls;
    QNetworkAccessManager m_client;
    std::optional<QString> m_sessionCookie;
    std::optional<QString> m_renewalCode;
    QTimer m_reportTimer;                      // running = a flush is scheduled
    std::optional<Completion> m_flushInFlight; // the batch being sent
    Completion m_resolveChain;                 // completes when the last resolution has ended
    bool m_closed = false;
    // False once the destructor has run close(): a coroutine that resumes after that point
    // must not touch the members.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quarlo
