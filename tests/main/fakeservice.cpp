/*
 * Answers the program's HTTP requests from in-memory fields that a test fills, and lets the test
 * read back what was sent. Each request passes through answer(), which tries the storage path
 * first, then the scripted errors, then the card check that hands out a session cookie, and last
 * the endpoints that require that cookie. The fields are read when a request is answered, so a
 * test may change them between two requests. The counting and lookup methods reduce logged paths
 * with endpointOf() as answer() does, so scripts and checks share the same endpoint names.
 */
#include "fakeservice.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace quarlo::test {

namespace {

const QString apiPrefix = QStringLiteral("/api/bdpan/");

// Takes the members by value so that "ok" can be added to a copy; an "ok" already among them is
// replaced.
Response ok(QJsonObject members)
{
    members.insert(QStringLiteral("ok"), true);
    return Response::json(QJsonDocument(members).toJson(QJsonDocument::Compact));
}

// The status stays 200 unless a caller passes another, so a scripted refusal arrives as an HTTP
// success whose body says ok:false.
Response failure(const QString &message, int status = 200)
{
    QJsonObject body{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
    return Response::json(QJsonDocument(body).toJson(QJsonDocument::Compact), status);
}

// "/api/bdpan/extract/status" becomes "extract/status"; a path without the prefix, such as
// "/storage/t1/1", comes back whole and is counted under that full path.
QString endpointOf(const Request &request)
{
    return request.path.startsWith(apiPrefix) ? request.path.mid(apiPrefix.size()) : request.path;
}

} // namespace

FakeService::FakeService()
{
    server.setHandler([this](const Request &request) { return answer(request); });
    server.listen();
}

// Only the last attempt can be "ready", and only when the task is: status "ready" with 2 attempts
// gives line A failed and line B ready, while "importing" with 2 gives both failed. With 0
// attempts the list is empty.
QJsonObject FakeService::task(const QString &tid, const QString &status, int attempts)
{
    QJsonArray list;
    for (int i = 0; i < attempts; ++i)
        list.append(
            QJsonObject{{QStringLiteral("line"), QStringLiteral("下载线路%1").arg(QChar(u'A' + i))},
                        {QStringLiteral("status"), i + 1 == attempts && status == QLatin1String("ready")
                                                       ? QStringLiteral("ready")
                                                       : QStringLiteral("failed")}});
    return {{QStringLiteral("tid"), tid},
            {QStringLiteral("status"), status},
            {QStringLiteral("extraction_attempts"), list}};
}

Response FakeService::answer(const Request &request)
{
    const QString endpoint = endpointOf(request);
    const QUrlQuery query(request.query);
    const QString tid = query.queryItemValue(QStringLiteral("tid"), QUrl::FullyDecoded);

    // Handled before the errors and the cookie check, so a direct link works without a session.
    if (request.path.startsWith(QLatin1String("/storage/"))) {
        const QString key = request.path.mid(QStringLiteral("/storage/").size());
        if (storageResponses.contains(key))
            return storageResponses.value(key);
        if (!contents.contains(key))
            return Response::json(R"({"ok":false})", 404);
        return Response::bytes(contents.value(key), request);
    }
    // Comes before the cookie check, so any endpoint can be made to fail, card/info included, even
    // without a login.
    if (errors.contains(endpoint))
        return failure(errors.value(endpoint));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();

    if (endpoint == QLatin1String("card/info")) {
        const QString code = body.value(QStringLiteral("code")).toString();
        if (!cards.contains(code))
            return failure(QStringLiteral("卡密无效"));
        Response response = ok({{QStringLiteral("card"), cards.value(code)}});
        response.headers.emplaceBack("set-cookie", "netdisk_session=s1; Path=/; HttpOnly");
        return response;
    }
    if (request.header("cookie") != "netdisk_session=s1")
        return failure(QStringLiteral("请先验证卡密"), 401);
    if (endpoint == QLatin1String("extract/latest"))
        return latestTask ? ok({{QStringLiteral("task"), *latestTask}}) : ok({});
    if (endpoint == QLatin1String("extract")) {
        QJsonObject members{{QStringLiteral("task"), extractTask}};
        if (extractCard)
            members.insert(QStringLiteral("card"), *extractCard);
        return ok(members);
    }
    if (endpoint == QLatin1String("extract/status")) {
        // The reference is needed because takeFirst() below must shorten the stored list; an
        // unknown tid gets an empty list here and is then refused.
        QList<QJsonObject> &answers = statusAnswers[tid];
        if (answers.isEmpty())
            return failure(QStringLiteral("任务不存在"));
        // With answers A and B the first poll takes A and later polls keep getting B, so polling
        // cannot run out of answers.
        const QJsonObject next = answers.size() > 1 ? answers.takeFirst() : answers.first();
        Response response = ok({{QStringLiteral("task"), next}});
        response.headDelay = statusDelay;
        return response;
    }
    if (endpoint == QLatin1String("extract/refresh"))
        return ok({{QStringLiteral("task"), refreshAnswers.value(tid)}});
    if (endpoint == QLatin1String("download/list")) {
        Response response = ok({{QStringLiteral("files"), files.value(tid)}});
        response.headDelay = listDelay;
        return response;
    }
    if (endpoint == QLatin1String("extract/history"))
        return ok({{QStringLiteral("items"), history}});
    if (endpoint == QLatin1String("download")) {
        const QString fid = query.queryItemValue(QStringLiteral("fid"), QUrl::FullyDecoded);
        // Signed like the storage's own links: the query is the key to the file.
        QUrl link = server.url(QStringLiteral("/storage/%1/%2").arg(tid, fid));
        link.setQuery(QStringLiteral("sign=") + signature);
        Response response = ok({{QStringLiteral("url"), link.toString()}});
        // A file without an entry gets a delay of zero, the default value of the duration.
        response.headDelay = linkDelays.value(tid + QLatin1Char('/') + fid);
        return response;
    }
    if (endpoint == QLatin1String("download/telemetry")) {
        const QJsonArray reports = body.value(QStringLiteral("reports")).toArray();
        for (const QJsonValue &record : reports)
            telemetry.append(record.toObject());
        return ok({});
    }
    return failure(QStringLiteral("未知接口"), 404);
}

int FakeService::count(const QString &endpoint) const
{
    int n = 0;
    for (const Request &request : server.requests())
        n += endpointOf(request) == endpoint ? 1 : 0;
    return n;
}

QList<QJsonObject> FakeService::bodies(const QString &endpoint) const
{
    QList<QJsonObject> result;
    for (const Request &request : server.requests()) {
        if (endpointOf(request) == endpoint)
            result.append(QJsonDocument::fromJson(request.body).object());
    }
    return result;
}

int FakeService::firstIndex(const QString &endpoint) const
{
    // Walks one copy of the log, so the index and the size belong to the same list even if more
    // requests come in.
    const QList<Request> requests = server.requests();
    for (int i = 0; i < requests.size(); ++i) {
        if (endpointOf(requests[i]) == endpoint)
            return i;
    }
    return -1;
}

} // namespace quarlo::test
