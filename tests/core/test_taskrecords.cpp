/*
 * Checks how JSON from the service becomes typed records, and which malformed input is refused
 * with an ApiFailure instead of being read as empty. Test JSON goes through the helpers below into
 * a QJsonObject or QJsonValue, from which a record is built directly or through its fromResponse
 * and list functions. The accessors are then compared with either a text form, where an empty
 * optional means absent or null, or a strictly typed value. Table-driven tests take their rows
 * from the method of the same name ending in _data. No state passes between tests, so they can run
 * in any order.
 */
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
    // Every single quote is replaced, so a test text cannot contain an apostrophe. Double quotes
    // already there are left alone, which lets a table mix both styles. The parameter is a copy,
    // so a shared row or literal is not changed.
    return json.replace('\'', '"');
}

QJsonObject object(const QByteArray &json)
{
    // A typo in a test's JSON would otherwise parse to an empty object and let the tests for
    // absent members pass for the wrong reason, so it ends the run. Valid JSON whose top level is
    // an array is not caught here: it also gives an empty object.
    QJsonParseError error;
    const QJsonObject result = QJsonDocument::fromJson(quoted(json), &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json.constData());
    return result;
}

// The value of a one-element JSON array, so that scalars can be written as JSON text.
QJsonValue value(const QByteArray &json)
{
    // Nothing checks for a parse error here: malformed text gives an empty array, whose element 0
    // is undefined rather than null.
    return QJsonDocument::fromJson('[' + quoted(json) + ']').array().at(0);
}

} // namespace

// The data tables below have columns of these enum types, which QTest stores and fetches through
// Qt's meta-type system.
Q_DECLARE_METATYPE(TaskStatus)
Q_DECLARE_METATYPE(TaskStatusClass)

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
        // An integral number loses its fraction part, so 3.0 and 3 have the same text.
        QTest::newRow("integral with a fraction part") << QByteArray("3.0") << QStringLiteral("3");
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through one would
        // give 9007199254740992. The text must therefore come from the 64-bit integer.
        QTest::newRow("beyond 2^53 stays exact")
            << QByteArray("9007199254740993") << QStringLiteral("9007199254740993");
        QTest::newRow("fraction") << QByteArray("1.5") << QStringLiteral("1.5");
        // The fewest digits that still identify the double: 0.1, not 0.10000000000000001.
        QTest::newRow("shortest form") << QByteArray("0.1") << QStringLiteral("0.1");
        QTest::newRow("true") << QByteArray("true") << QStringLiteral("true");
        QTest::newRow("false") << QByteArray("false") << QStringLiteral("false");
        QTest::newRow("null") << QByteArray("null") << QStringLiteral("null");
        // Arrays and objects become compact JSON, without the spaces of the input, and strings
        // inside them keep their quotes, unlike a string on its own.
        QTest::newRow("array") << QByteArray("[1, 'a', null]") << QStringLiteral("[1,\"a\",null]");
        QTest::newRow("object") << QByteArray("{'k': [true]}") << QStringLiteral("{\"k\":[true]}");
    }

    void jsonText()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, text);
        // The qualification is needed: inside this class the plain name finds the test method,
        // which hides the function under test.
        QCOMPARE(quarlo::jsonText(value(json)), text);
    }

    void memberTextIsNothingOnlyForAbsentAndNull()
    {
        const QJsonObject record = object("{'a': null, 'b': '', 'c': 0}");
        QCOMPARE(memberText(record, QStringLiteral("a")), std::nullopt);
        QCOMPARE(memberText(record, QStringLiteral("missing")), std::nullopt);
        // An optional that holds an empty text is not an empty optional: a caller can tell a
        // member sent as '' from one not sent at all.
        QCOMPARE(memberText(record, QStringLiteral("b")), std::optional<QString>(QString()));
        QCOMPARE(memberText(record, QStringLiteral("c")), std::optional<QString>(QStringLiteral("0")));
        // jsonText itself has no way to say absent, so an undefined value reads the same as null.
        // Telling them from a text is left to memberText.
        QCOMPARE(quarlo::jsonText(record.value(QStringLiteral("missing"))), QStringLiteral("null"));
    }

    void statusClassifier_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<TaskStatus>("status");
        QTest::addColumn<TaskStatusClass>("statusClass");

        QTest::newRow("pending") << QByteArray("{'status':'pending'}") << TaskStatus::pending
                                 << TaskStatusClass::running;
        QTest::newRow("importing") << QByteArray("{'status':'importing'}") << TaskStatus::importing
                                   << TaskStatusClass::running;
        QTest::newRow("ready") << QByteArray("{'status':'ready'}") << TaskStatus::ready
                               << TaskStatusClass::ready;
        // Each of these words has a status of its own, but all five share the class stop.
        const std::pair<const char *, TaskStatus> stops[] = {{"submitted", TaskStatus::submitted},
                                                             {"failed", TaskStatus::failed},
                                                             {"cancelled", TaskStatus::cancelled},
                                                             {"expired", TaskStatus::expired},
                                                             {"interrupted", TaskStatus::interrupted}};
        for (const auto &[word, status] : stops)
            QTest::newRow(word) << QByteArray("{\"status\":\"" + QByteArray(word) + "\"}") << status
                                << TaskStatusClass::stop;
        // A word that is not known counts as running, not as stopped or ready, so a new word from
        // the service does not end a task by itself.
        QTest::newRow("unknown word")
            << QByteArray("{'status':'queued'}") << TaskStatus::unknown << TaskStatusClass::running;
        QTest::newRow("case matters")
            << QByteArray("{'status':'Ready'}") << TaskStatus::unknown << TaskStatusClass::running;
        QTest::newRow("no status") << QByteArray("{}") << TaskStatus::unknown << TaskStatusClass::running;
        // The number is not turned into text before it is classified, although statusText() does
        // give a text for a numeric status, as taskMembers checks.
        QTest::newRow("status not a string")
            << QByteArray("{'status':1}") << TaskStatus::unknown << TaskStatusClass::running;
    }

    void statusClassifier()
    {
        QFETCH(QByteArray, task);
        QFETCH(TaskStatus, status);
        const TaskRecord record(object(task));
        QCOMPARE(record.status(), status);
        // QTEST compares with the named column of the current row directly, so that column needs
        // no QFETCH.
        QTEST(record.statusClass(), "statusClass");
    }

    void tidOnlyMatchesAsString_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<bool>("matches7");
        QTest::addColumn<std::optional<QString>>("text");

        QTest::newRow("string") << QByteArray("{'tid':'7'}") << true
                                << std::optional<QString>(QStringLiteral("7"));
        // The two accessors differ on purpose here: tid() gives the text 7 for showing, while
        // hasTid() compares type as well as value and refuses the number.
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
        const TaskRecord record(object(task));
        QCOMPARE(record.hasTid(QStringLiteral("7")), matches7);
        QCOMPARE(record.tid(), text);
    }

    void taskMembers()
    {
        const TaskRecord task(
            object("{'tid':'t','status':7,'progress':50,'progress_text':null,'err':'','x':1}"));
        // Status and progress arrive as numbers and are still given as text; a null progress text
        // gives nothing, while an empty error stays a present, empty text.
        QCOMPARE(task.statusText(), std::optional<QString>(QStringLiteral("7")));
        QCOMPARE(task.progress(), std::optional<QString>(QStringLiteral("50")));
        QCOMPARE(task.progressText(), std::nullopt);
        QCOMPARE(task.error(), std::optional<QString>(QString()));
        // Members nobody reads stay with the record.
        QCOMPARE(task.json().value(QStringLiteral("x")).toInt(), 1);
    }

    void attempts()
    {
        QCOMPARE(TaskRecord(object("{}")).attemptCount(), 0);
        QCOMPARE(TaskRecord(object("{'extraction_attempts':null}")).attemptCount(), 0);
        // Every element counts for the task; only objects are attempts to show.
        const TaskRecord mixed(object("{'extraction_attempts':[{'line':'A','status':'failed','reason':null},"
                                      "2,{'status':'ready','reason':0},{'status':'pending'}]}"));
        // Four elements are sent and the bare 2 is no object, so the count is 4 but the list holds
        // 3. Positions in the list therefore shift: the element sent third is at index 1.
        QCOMPARE(mixed.attemptCount(), 4);
        QCOMPARE(mixed.attempts().size(), 3);
        QCOMPARE(mixed.attempts().at(0).status, AttemptStatus::failed);
        QCOMPARE(mixed.attempts().at(0).reason, std::nullopt);
        QCOMPARE(mixed.attempts().at(1).status, AttemptStatus::ready);
        QCOMPARE(mixed.attempts().at(1).reason, std::optional<QString>(QStringLiteral("0")));
        // The word pending has no value of its own among the attempt states checked here; it reads
        // as running.
        QCOMPARE(mixed.attempts().at(2).status, AttemptStatus::running);
        for (const QByteArray &json :
             {QByteArray("{'extraction_attempts':{}}"), QByteArray("{'extraction_attempts':'x'}")}) {
            // Written out rather than with QVERIFY_THROWS_EXCEPTION, which checks the type of the
            // exception but not its message.
            try {
                // The braces matter: with parentheses this statement would declare a variable
                // named object, initialised from json, instead of building a record from the
                // parsed text. The failure comes from the constructor, before anything asks for
                // the attempts.
                TaskRecord{object(json)};
                QFAIL("a non-array was accepted");
            } catch (const ApiFailure &failure) {
                QCOMPARE(failure.message, QStringLiteral("服务响应格式无效"));
            }
        }
    }

    void requiredResponseMembers()
    {
        QVERIFY(
            TaskRecord::fromResponse(object("{'ok':true,'task':{'tid':'a'}}")).hasTid(QStringLiteral("a")));
        // A required member fails both when it is absent and when it has the wrong type; the
        // optional form below takes null as nothing.
        QVERIFY_THROWS_EXCEPTION(ApiFailure, TaskRecord::fromResponse(object("{'ok':true}")));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, TaskRecord::fromResponse(object("{'ok':true,'task':[]}")));
        QVERIFY(!TaskRecord::fromOptionalMember(object("{'ok':true,'task':null}")));
        QCOMPARE(FileEntry::listFromResponse(object("{'files':[{'fid':1}]}")).size(), 1);
        QVERIFY_THROWS_EXCEPTION(ApiFailure, FileEntry::listFromResponse(object("{'files':null}")));
        // One element that is not an object spoils the whole file list. Attempts and history
        // entries are more lenient and leave such elements out.
        QVERIFY_THROWS_EXCEPTION(ApiFailure, FileEntry::listFromResponse(object("{'files':[{'fid':1}, 2]}")));
        QVERIFY_THROWS_EXCEPTION(ApiFailure, CardInfo::fromResponse(object("{'ok':true,'card':'x'}")));
        QVERIFY(!CardInfo::fromOptionalMember(object("{'ok':true}")));
    }

    void fileEntries()
    {
        const FileEntry numbered(object("{'fid':42,'name':'a.txt','size':12.7}"));
        QCOMPARE(numbered.fid(), QStringLiteral("42"));
        QCOMPARE(numbered.name(), std::optional<QString>(QStringLiteral("a.txt")));
        QCOMPARE(numbered.size(), std::optional<double>(12.7));
        // The fraction is cut off, not rounded: 12.7 gives 12, while size() keeps the number as
        // sent.
        QCOMPARE(numbered.sizeBytes(), 12);
        QCOMPARE(FileEntry(object("{'fid':'x-1'}")).fid(), QStringLiteral("x-1"));
        QCOMPARE(FileEntry(object("{'fid':1}")).name(), std::nullopt);
        // Again 2^53 + 1: the byte count must be read as an integer, since by way of a double it
        // would come out one too small.
        QCOMPARE(FileEntry(object("{'size':9007199254740993}")).sizeBytes(), Q_INT64_C(9007199254740993));
        // Cutting towards zero makes -0.5 a size of 0, not -1.
        QCOMPARE(FileEntry(object("{'size':-0.5}")).sizeBytes(), 0);
        // 1e300 is far beyond a 64-bit integer, and converting such a double directly is undefined
        // in C++, so the result is held at the largest value.
        QCOMPARE(FileEntry(object("{'size':1e300}")).sizeBytes(), std::numeric_limits<qint64>::max());
        // A size that is not a number fails only where it is needed.
        const FileEntry text(object("{'size':'12'}"));
        QCOMPARE(text.size(), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(ApiFailure, text.sizeBytes());
        QVERIFY_THROWS_EXCEPTION(ApiFailure, FileEntry(object("{}")).sizeBytes());
    }

    void cardInfo()
    {
        const CardInfo card(object("{'quota_remain':9,'expire_at':'soon'}"));
        QCOMPARE(card.quotaRemain(), std::optional<QString>(QStringLiteral("9")));
        // Unlike the quota, which takes any scalar as text, the expiry is only given when it is a
        // number; a text is treated as nothing and does not fail.
        QCOMPARE(card.expireAt(), std::nullopt);
        QCOMPARE(CardInfo(object("{'expire_at':1.5e12}")).expireAt(), std::optional<double>(1.5e12));
    }

    void historyEntries_data()
    {
        using Text = std::optional<QString>;
        QTest::addColumn<QByteArray>("item");
        // Each of tid, link, status and file_count: its text form, and what the command line's JSON
        // passes on (a string or a number as sent, else null).
        QTest::addColumn<QList<Text>>("texts");
        QTest::addColumn<QByteArray>("scalars");
        // The line name as JSON text. A cell left empty means the member is absent and must come
        // back undefined, which is distinct from the cell null.
        QTest::addColumn<QByteArray>("lineName");

        const Text none;
        // Gives a present text even for "", so the rows can tell an empty member from none. The
        // literals are read as UTF-8, which the row with a control character needs.
        const auto text = [](const char *value) { return Text(QString::fromUtf8(value)); };
        QTest::newRow("complete")
            << QByteArray("{'tid':'t9','link':'https://pan.baidu.com/s/1a','status':'ready','file_count':3,"
                          "'extraction_line':'下载线路 B'}")
            << QList<Text>{text("t9"), text("https://pan.baidu.com/s/1a"), text("ready"), text("3")}
            << QByteArray("['t9','https://pan.baidu.com/s/1a','ready',3]") << QByteArray("'下载线路 B'");
        QTest::newRow("absent") << QByteArray("{}") << QList<Text>{none, none, none, none}
                                << QByteArray("[null,null,null,null]") << QByteArray();
        // Differs from the row before only in the line name: the four values treat null and absent
        // alike, but the line name keeps null as null.
        QTest::newRow("null") << QByteArray("{'tid':null,'link':null,'status':null,'file_count':null,"
                                            "'extraction_line':null}")
                              << QList<Text>{none, none, none, none} << QByteArray("[null,null,null,null]")
                              << QByteArray("null");
        // The types part ways here: a numeric tid, link or status is passed on as text, so 7
        // becomes '7', while file_count keeps the type it came with, here a text.
        QTest::newRow("numbers and a count as text")
            << QByteArray("{'tid':7,'link':42,'status':1,'file_count':'3'}")
            << QList<Text>{text("7"), text("42"), text("1"), text("3")} << QByteArray("['7','42','1','3']")
            << QByteArray();
        QTest::newRow("fractional count")
            << QByteArray("{'file_count':2.5}") << QList<Text>{none, none, none, text("2.5")}
            << QByteArray("[null,null,null,2.5]") << QByteArray();
        // Shown in their text form all the same; the JSON of the command line passes none of them on.
        QTest::newRow("other types")
            << QByteArray("{'tid':true,'link':[1],'status':{'a':1},'file_count':false,'extraction_line':5}")
            << QList<Text>{text("true"), text("[1]"), text("{\"a\":1}"), text("false")}
            << QByteArray("[null,null,null,null]") << QByteArray("5");
        QTest::newRow("empty texts stay empty") << QByteArray("{'tid':'','link':'','status':''}")
                                                << QList<Text>{text(""), text(""), text(""), none}
                                                << QByteArray("['','','',null]") << QByteArray();
        // Markup and controls are text like any other: kept as they came, for the screens to show.
        QTest::newRow("markup stays text")
            << QByteArray("{'link':'<a href=x>s</a>','status':'<b>ready</b>\\u202e',"
                          "'extraction_line':'<img src=x>'}")
            << QList<Text>{none, text("<a href=x>s</a>"), text("<b>ready</b>\u202e"), none}
            << QByteArray("[null,'<a href=x>s</a>','<b>ready</b>\\u202e',null]")
            << QByteArray("'<img src=x>'");
    }

    void historyEntries()
    {
        QFETCH(QByteArray, item);
        QFETCH(QList<std::optional<QString>>, texts);
        QFETCH(QByteArray, scalars);
        QFETCH(QByteArray, lineName);

        const HistoryEntry entry(object(item));
        // The order must be that of the columns texts and scalars: tid, link, status, file_count.
        // The pointers refer into entry, which outlives them.
        const HistoryValue *members[] = {&entry.tid(), &entry.link(), &entry.status(), &entry.fileCount()};
        QJsonArray passedOn;
        for (qsizetype i = 0; i < 4; ++i) {
            QCOMPARE(members[i]->text(), texts.at(i));
            // Strings and numbers only, and the numbers as numbers where the JSON keeps them so.
            const std::optional<QString> scalarText = members[i]->scalarText();
            // Ties the two accessors together: there is a scalar text exactly when scalar() is not
            // null, so true or [1] has neither, though text() still shows it.
            QCOMPARE(scalarText.has_value(), !members[i]->scalar().isNull());
            // The first three go out as text, and the count at index 3 as its own JSON value, so 3
            // stays a number. Where there is no scalar text, scalar() is null and fills the place,
            // keeping the array at four elements.
            passedOn.append(i < 3 && scalarText ? QJsonValue(*scalarText) : members[i]->scalar());
        }
        QCOMPARE(passedOn, value(scalars).toArray());
        // The line name is handed through as raw JSON, whatever its type: the number 5 comes back
        // as 5, not as text.
        QCOMPARE(entry.lineName(), lineName.isEmpty() ? QJsonValue(QJsonValue::Undefined) : value(lineName));
    }

    void historyList()
    {
        // A history without items is an ordinary answer: absent, null and an empty array all give
        // an empty list, whereas a null file list is an error.
        QVERIFY(HistoryEntry::listFromResponse(object("{'ok':true}")).isEmpty());
        QVERIFY(HistoryEntry::listFromResponse(object("{'items':null}")).isEmpty());
        QVERIFY(HistoryEntry::listFromResponse(object("{'items':[]}")).isEmpty());
        // In the service's order; elements that are not objects are left out.
        const QList<HistoryEntry> entries = HistoryEntry::listFromResponse(
            object("{'items':[1,{'link':'a'},'x',null,[],{'link':'b','x':2}]}"));
        // Of the six elements only the two objects remain; the number, the text, the null and the
        // nested array are dropped without failing the rest.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).link().text(), std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(entries.at(1).link().text(), std::optional<QString>(QStringLiteral("b")));
        // Members nobody reads stay with the entry.
        QCOMPARE(entries.at(1).json().value(QStringLiteral("x")).toInt(), 2);
        // Only absent and null stand for an empty history. Other values that look empty, such as
        // {}, '[]' or false, are still refused.
        for (const QByteArray &json : {QByteArray("{'items':{}}"), QByteArray("{'items':'[]'}"),
                                       QByteArray("{'items':3}"), QByteArray("{'items':false}")}) {
            try {
                HistoryEntry::listFromResponse(object(json));
                QFAIL("a non-array was accepted");
            } catch (const ApiFailure &failure) {
                QCOMPARE(failure.message, QStringLiteral("服务响应格式无效"));
            }
        }
    }

    void queryPath()
    {
        // Form encoding: a space becomes +, so a real + must become %2B or it would be read back
        // as a space. The & and = inside a value are escaped to keep them from starting another
        // parameter, 中 becomes its three UTF-8 bytes, and ~ stays. Parameters keep the order
        // given.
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

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestTaskRecords)
#include "test_taskrecords.moc"
