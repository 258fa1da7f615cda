#include "api/netdiskapi.h"
#include "api/taskrecords.h"
#include "errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <limits>

using namespace quarlo;

namespace {

// Test JSON is written with single quotes.
QByteArray quoted(QByteArray json)
{
    return json.replace('\'', '"');
}

QJsonObject object(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonObject result = QJsonDocument::fromJson(quoted(json), &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json.constData());
    return result;
}

// The value of a one-element JSON array, so that scalars can be written as JSON text.
QJsonValue value(const QByteArray &json)
{
    return QJsonDocument::fromJson('[' + quoted(json) + ']').array().at(0);
}

} // namespace

class TestTaskRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void jsonText_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("text");

        QTest::newRow("string") << QByteArray("\"任务 7\"") << QStringLiteral("任务 7");
        QTest::newRow("empty string") << QByteArray("\"\"") << QString();
        QTest::newRow("integer") << QByteArray("42") << QStringLiteral("42");
        QTest::newRow("negative integer") << QByteArray("-7") << QStringLiteral("-7");
        QTest::newRow("integral with a fraction part") << QByteArray("3.0") << QStringLiteral("3");
        QTest::newRow("beyond 2^53 stays exact")
            << QByteArray("9007199254740993") << QStringLiteral("9007199254740993");
        QTest::newRow("fraction") << QByteArray("1.5") << QStringLiteral("1.5");
        QTest::newRow("shortest form") << QByteArray("0.1") << QStringLiteral("0.1");
        QTest::newRow("true") << QByteArray("true") << QStringLiteral("true");
        QTest::newRow("false") << QByteArray("false") << QStringLiteral("false");
        QTest::newRow("null") << QByteArray("null") << QStringLiteral("null");
        QTest::newRow("array") << QByteArray("[1, 'a', null]") << QStringLiteral("[1,\"a\",null]");
        QTest::newRow("object") << QByteArray("{'k': [true]}") << QStringLiteral("{\"k\":[true]}");
    }

    void jsonText()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, text);
        QCOMPARE(quarlo::jsonText(value(json)), text);
    }

    void memberTextIsNothingOnlyForAbsentAndNull()
    {
        const QJsonObject record = object("{'a': null, 'b': '', 'c': 0}");
        QCOMPARE(memberText(record, QStringLiteral("a")), std::nullopt);
        QCOMPARE(memberText(record, QStringLiteral("missing")), std::nullopt);
        QCOMPARE(memberText(record, QStringLiteral("b")), std::optional<QString>(QString()));
        QCOMPARE(memberText(record, QStringLiteral("c")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(quarlo::jsonText(record.value(QStringLiteral("missing"))), QStringLiteral("null"));
    }

    void statusClass_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<TaskStatusClass>("statusClass");

        QTest::newRow("pending") << QByteArray("{'status':'pending'}") << TaskStatusClass::running;
        QTest::newRow("importing") << QByteArray("{'status':'importing'}") << TaskStatusClass::running;
        QTest::newRow("ready") << QByteArray("{'status':'ready'}") << TaskStatusClass::ready;
        for (const char *stop : {"submitted", "failed", "cancelled", "expired", "interrupted"})
            QTest::newRow(stop) << QByteArray("{\"status\":\"" + QByteArray(stop) + "\"}")
                                << TaskStatusClass::stop;
        QTest::newRow("unknown word") << QByteArray("{'status':'queued'}") << TaskStatusClass::running;
        QTest::newRow("case matters") << QByteArray("{'status':'Ready'}") << TaskStatusClass::running;
        QTest::newRow("no status") << QByteArray("{}") << TaskStatusClass::running;
        QTest::newRow("status not a string") << QByteArray("{'status':1}") << TaskStatusClass::running;
    }

    void statusClass()
    {
        QFETCH(QByteArray, task);
        QFETCH(TaskStatusClass, statusClass);
        QCOMPARE(taskStatusClass(object(task)), statusClass);
    }

    void tidOnlyMatchesAsString_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<bool>("matches7");
        QTest::addColumn<std::optional<QString>>("text");

        QTest::newRow("string") << QByteArray("{'tid':'7'}") << true
                                << std::optional<QString>(QStringLiteral("7"));
        QTest::newRow("number") << QByteArray("{'tid':7}") << false
                                << std::optional<QString>(QStringLiteral("7"));
        QTest::newRow("null") << QByteArray("{'tid':null}") << false << std::optional<QString>();
        QTest::newRow("absent") << QByteArray("{}") << false << std::optional<QString>();
    }

    void tidOnlyMatchesAsString()
    {
        QFETCH(QByteArray, task);
        QFETCH(bool, matches7);
        QFETCH(std::optional<QString>, text);
        QCOMPARE(taskTidMatches(object(task), QStringLiteral("7")), matches7);
        QCOMPARE(taskTid(object(task)), text);
    }

    void attempts()
    {
        QCOMPARE(attemptCount(object("{}")), 0);
        QCOMPARE(attemptCount(object("{'extraction_attempts':null}")), 0);
        QCOMPARE(attemptCount(object("{'extraction_attempts':[{},{}]}")), 2);
        QVERIFY_THROWS_EXCEPTION(ApiFailure, attemptCount(object("{'extraction_attempts':{}}")));
        try {
            extractionAttempts(object("{'extraction_attempts':'x'}"));
            QFAIL("a non-array was accepted");
        } catch (const ApiFailure &failure) {
            QCOMPARE(failure.message, QStringLiteral("服务响应格式无效"));
        }
    }

    void requiredResponseMembers()
    {
        QCOMPARE(responseTask(object("{'ok':true,'task':{'tid':'a'}}")), object("{'tid':'a'}"));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, responseTask(object("{'ok':true}")));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, responseTask(object("{'ok':true,'task':[]}")));
        QCOMPARE(responseFiles(object("{'files':[{'fid':1}]}")).size(), 1);
        QVERIFY_THROWS_EXCEPTION(ApiFailure, responseFiles(object("{'files':null}")));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, responseFiles(object("{'files':[{'fid':1}, 2]}")));
    }

    void fileEntries()
    {
        const QJsonObject numbered = object("{'fid':42,'name':'a.txt','size':12.7}");
        QCOMPARE(fileFid(numbered), QStringLiteral("42"));
        QCOMPARE(fileName(numbered), std::optional<QString>(QStringLiteral("a.txt")));
        QCOMPARE(fileSize(numbered), 12.7);
        QCOMPARE(fileSizeBytes(numbered), 12);
        QCOMPARE(fileFid(object("{'fid':'x-1'}")), QStringLiteral("x-1"));
        QCOMPARE(fileName(object("{'fid':1}")), std::nullopt);
        QCOMPARE(fileSizeBytes(object("{'size':9007199254740993}")), Q_INT64_C(9007199254740993));
        QCOMPARE(fileSizeBytes(object("{'size':-0.5}")), 0);
        QCOMPARE(fileSizeBytes(object("{'size':1e300}")), std::numeric_limits<qint64>::max());
        QVERIFY_THROWS_EXCEPTION(ApiFailure, fileSize(object("{'size':'12'}")));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, fileSize(object("{}")));
    }

    void queryPath()
    {
        QCOMPARE(quarlo::queryPath(QStringLiteral("download"),
                                   {{QStringLiteral("tid"), QStringLiteral("a b")},
                                    {QStringLiteral("fid"), QStringLiteral("1+2&x=中/~")},
                                    {QStringLiteral("link"), QStringLiteral("1")}}),
                 QStringLiteral("download?tid=a+b&fid=1%2B2%26x%3D%E4%B8%AD%2F~&link=1"));
    }

    void cardCodeNormalised()
    {
        QCOMPARE(normalizedCardCode(QStringLiteral(" ab c\t\r\nd\u3000e\u00a0f ")), QStringLiteral("ABCDEF"));
    }
};

QTEST_GUILESS_MAIN(TestTaskRecords)
#include "test_taskrecords.moc"
