#pragma once

#include "testserver.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace quarlo::test {

// The extraction service and the storage servers on one scripted local server: tests set what
// each endpoint answers and read what the program sent.
class FakeService
{
public:
    FakeService();

    TestServer server;
    QHash<QString, QJsonObject> cards;                // accepted card codes
    std::optional<QJsonObject> latestTask;            // extract/latest
    QJsonObject extractTask;                          // the task that extract answers with
    std::optional<QJsonObject> extractCard;           // the card that extract answers with
    QHash<QString, QList<QJsonObject>> statusAnswers; // tid -> extract/status answers; the last repeats
    QHash<QString, QJsonObject> refreshAnswers;       // tid -> extract/refresh answer
    QHash<QString, QJsonArray> files;                 // tid -> download/list
    QHash<QString, QByteArray> contents;              // "tid/fid" -> bytes served by the storage
    QHash<QString, Response> storageResponses;        // "tid/fid" -> a scripted storage answer instead
    QHash<QString, QString> errors;                   // endpoint -> error of an ok:false answer
    QJsonArray history;
    std::chrono::milliseconds statusDelay{0};               // before each extract/status answer
    std::chrono::milliseconds listDelay{0};                 // before each download/list answer
    QHash<QString, std::chrono::milliseconds> linkDelays;   // "tid/fid" -> before its link answer
    QList<QJsonObject> telemetry;                           // every record received
    QString signature = QStringLiteral("s3cret-signature"); // the query of every direct link

    // How many requests went to an endpoint ("card/info", "extract/status", "download", ...).
    int count(const QString &endpoint) const;
    // The JSON bodies sent to an endpoint, in order.
    QList<QJsonObject> bodies(const QString &endpoint) const;
    // Position of the first request to an endpoint among all requests, or -1.
    int firstIndex(const QString &endpoint) const;
    QUrl root() const { return server.url(QStringLiteral("/")); }

    static QJsonObject task(const QString &tid, const QString &status, int attempts = 0);

private:
    Response answer(const Request &request);
};

} // namespace quarlo::test
