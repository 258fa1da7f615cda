#include "api/taskfeedback.h"
#include "main/hometexts.h"
#include "widgets/card_access/cardaccessrules.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <cstdlib>
#include <ctime>
#include <limits>

using namespace Qt::StringLiterals;

class TestHomeTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest pairs this with quotaLine() by name, so the two must be renamed together. Values are
    // streamed in the order of the addColumn calls.
    void quotaLine_data()
    {
        QTest::addColumn<QJsonObject>("card");
        QTest::addColumn<QString>("expected");

        QTest::newRow("number") << QJsonObject{{u"quota_remain"_s, 9}}
                                << u"剩余 9 次 · 单次解析上限以卡密为准"_s;
        QTest::newRow("zero") << QJsonObject{{u"quota_remain"_s, 0}}
                              << u"剩余 0 次 · 单次解析上限以卡密为准"_s;
        // The number keeps its fraction: 2.5 is shown as 2.5, not rounded to 2 or 3.
        QTest::newRow("fraction") << QJsonObject{{u"quota_remain"_s, 2.5}}
                                  << u"剩余 2.5 次 · 单次解析上限以卡密为准"_s;
        QTest::newRow("text") << QJsonObject{{u"quota_remain"_s, u"不限"_s}}
                              << u"剩余 不限 次 · 单次解析上限以卡密为准"_s;
        // Null and a missing key both give a dash, which keeps them apart from a real quota of 0
        // in the "zero" row.
        QTest::newRow("null") << QJsonObject{{u"quota_remain"_s, QJsonValue::Null}}
                              << u"剩余 - 次 · 单次解析上限以卡密为准"_s;
        QTest::newRow("absent") << QJsonObject{} << u"剩余 - 次 · 单次解析上限以卡密为准"_s;
    }

    void quotaLine()
    {
        QFETCH(QJsonObject, card);
        // The leading :: is needed because this slot has the same name as the free function and
        // would hide it inside the class.
        QTEST(::quotaLine(quarlo::CardInfo(card)), "expected");
    }

    // The process runs at UTC+8 without daylight saving (see main).
    void expiryLine_data()
    {
        QTest::addColumn<QJsonValue>("expireAt");
        QTest::addColumn<QString>("expected");

        // Milliseconds since the epoch: 1893427200000 is 2029-12-31 16:00 UTC, and eight hours
        // more give midnight on 2030-01-01.
        QTest::newRow("whole minute") << QJsonValue(1893427200000.0) << u"到期：2030-01-01 00:00"_s;
        QTest::newRow("two-digit fields") << QJsonValue(1772654820000.0) << u"到期：2026-03-05 04:07"_s;
        // The base is 2026-01-01 00:00 UTC. Adding 15 h 30 min gives 15:30 UTC, hence 23:30 local,
        // which also shows that the clock runs to 24 hours.
        QTest::newRow("afternoon") << QJsonValue(1767225600000.0 + 15 * 3600000.0 + 30 * 60000.0)
                                   << u"到期：2026-01-01 23:30"_s;
        // Truncated to whole milliseconds, never rounded up into the next minute.
        QTest::newRow("fraction below a minute")
            << QJsonValue(1893427199999.9) << u"到期：2029-12-31 23:59"_s;
        // Truncation goes toward zero: -0.5 becomes 0 and shows 08:00. Rounding down would give -1
        // ms and show 07:59.
        QTest::newRow("negative fraction") << QJsonValue(-0.5) << u"到期：1970-01-01 08:00"_s;
        // Here -60000.5 becomes -60000, exactly one minute before the epoch, so 07:59. Rounding
        // down to -60001 would fall into 07:58.
        QTest::newRow("before the epoch") << QJsonValue(-60000.5) << u"到期：1970-01-01 07:59"_s;
        // Only a JSON number counts as a time. The same digits as text give an empty line, as do
        // null and a missing key.
        QTest::newRow("text") << QJsonValue(u"1893427200000"_s) << QString();
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString();
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
        // 1e300 does not fit a 64-bit millisecond count, so the expected result is an empty line
        // instead of a meaningless date.
        QTest::newRow("beyond any calendar") << QJsonValue(1e300) << QString();
    }

    void expiryLine()
    {
        QFETCH(QJsonValue, expireAt);
        QJsonObject card{{u"quota_remain"_s, 1}};
        if (!expireAt.isUndefined())
            card.insert(u"expire_at"_s, expireAt);
#ifdef Q_OS_WIN
        // Windows' C runtime converts no moment before 1970 to local time, and Qt 6.4 then keeps
        // the time in UTC: the line shows 1969-12-31 23:59.
        QEXPECT_FAIL("before the epoch", "no local time before 1970 on Windows", Continue);
#endif
        QTEST(::expiryLine(quarlo::CardInfo(card)), "expected");
    }

    void taskLines_data()
    {
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("status");

        // The label is not the raw nickname: 下载线路 B is shown as 提取线路 B. The file count comes from
        // the separate argument, not from the task's JSON.
        QTest::newRow("ready") << QJsonObject{{u"status"_s, u"ready"_s},
                                              {u"service_account_nickname"_s, u"下载线路 B"_s}}
                               << 3 << u"提取线路 B"_s << u"提取完成 · 3 个文件"_s;
        QTest::newRow("ready without files")
            << QJsonObject{{u"status"_s, u"ready"_s}} << 0 << u"提取线路待确认"_s << u"提取完成 · 0 个文件"_s;
        QTest::newRow("running without progress")
            << QJsonObject{{u"status"_s, u"importing"_s}, {u"progress"_s, QJsonValue::Null}} << 0
            << u"提取线路待确认"_s << u"正在提取  0%"_s;
        // A nickname without the 下载线路 prefix is shown unchanged, and the service's own
        // progress_text replaces the default 正在提取.
        QTest::newRow("running with progress") << QJsonObject{{u"status"_s, u"pending"_s},
                                                              {u"progress_text"_s, u"正在转存"_s},
                                                              {u"progress"_s, 45},
                                                              {u"service_account_nickname"_s, u"主线路"_s}}
                                               << 0 << u"主线路"_s << u"正在转存  45%"_s;
        // An empty nickname falls back to the same label as a missing one. Among these rows only
        // "ready" gets the finished wording; "failed" still reads as a progress line at 0%.
        QTest::newRow("empty line name")
            << QJsonObject{{u"status"_s, u"failed"_s}, {u"service_account_nickname"_s, u""_s}} << 0
            << u"提取线路待确认"_s << u"正在提取  0%"_s;
    }

    void taskLines()
    {
        QFETCH(QJsonObject, task);
        QFETCH(int, files);
        QTEST(taskLineLabel(quarlo::TaskRecord(task)), "label");
        QTEST(taskStatusLine(quarlo::TaskRecord(task), files), "status");
    }

    void remainingTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("label");
        QTest::newRow("under a second, rounded up") << 0.2 << u"1 秒"_s;
        QTest::newRow("seconds") << 45.0 << u"45 秒"_s;
        QTest::newRow("a minute") << 60.0 << u"1 分 0 秒"_s;
        QTest::newRow("minutes") << 200.4 << u"3 分 21 秒"_s;
        QTest::newRow("hours") << 7500.0 << u"2 小时 5 分"_s;
        QTest::newRow("beyond 99 hours") << 99.0 * 3600 << u"超过 99 小时"_s;
        QTest::newRow("no speed to tell") << std::numeric_limits<double>::infinity() << u"超过 99 小时"_s;
    }

    void remainingTime()
    {
        QFETCH(double, seconds);
        QTEST(remainingTimeLabel(seconds), "label");
    }

    void historyRows_data()
    {
        QTest::addColumn<QJsonArray>("items");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("subtitles");

        QTest::newRow("empty") << QJsonArray() << QStringList() << QStringList();
        QTest::newRow("complete") << QJsonArray{QJsonObject{{u"link"_s, u"https://pan.baidu.com/s/1Ab"_s},
                                                            {u"status"_s, u"ready"_s},
                                                            {u"file_count"_s, 3},
                                                            {u"extraction_line"_s, u"下载线路 B"_s}}}
                                  << QStringList{u"https://pan.baidu.com/s/1Ab"_s}
                                  << QStringList{u"ready · 3 个文件\n提取线路 B"_s};
        // An object without fields still makes a row. The missing status appears as the word null,
        // while link, count and line name each have their own default.
        QTest::newRow("defaults") << QJsonArray{QJsonObject{}} << QStringList{u"历史任务"_s}
                                  << QStringList{u"null · 0 个文件\n提取线路未记录"_s};
        QTest::newRow("nulls") << QJsonArray{QJsonObject{{u"link"_s, QJsonValue::Null},
                                                         {u"status"_s, u"failed"_s},
                                                         {u"file_count"_s, QJsonValue::Null},
                                                         {u"extraction_line"_s, QJsonValue::Null}}}
                               << QStringList{u"历史任务"_s}
                               << QStringList{u"failed · 0 个文件\n提取线路未记录"_s};
        // Without the space before B, and with a line break at the end, the name does not fit the
        // form that is reworded, so it is kept to the last character.
        QTest::newRow("other line name")
            << QJsonArray{QJsonObject{{u"status"_s, u"ready"_s}, {u"extraction_line"_s, u"下载线路B\n"_s}}}
            << QStringList{u"历史任务"_s} << QStringList{u"ready · 0 个文件\n下载线路B\n"_s};
        QTest::newRow("other types in their text form")
            << QJsonArray{QJsonObject{{u"link"_s, 42}, {u"status"_s, true}, {u"file_count"_s, u"3"_s}}}
            << QStringList{u"42"_s} << QStringList{u"true · 3 个文件\n提取线路未记录"_s};
        // Tags pass through as plain characters. The line name inside them is not reworded either,
        // so the form has to match the whole name and not just a part of it.
        QTest::newRow("markup is text")
            << QJsonArray{QJsonObject{{u"link"_s, u"<b>s</b>"_s},
                                      {u"extraction_line"_s, u"<i>下载线路 C</i>"_s}}}
            << QStringList{u"<b>s</b>"_s} << QStringList{u"null · 0 个文件\n<i>下载线路 C</i>"_s};
        // Numbers, strings and nulls in the list are skipped without ending it: four elements give
        // one row, from the object in second place.
        QTest::newRow("elements that are not objects")
            << QJsonArray{1, QJsonObject{{u"link"_s, u"L"_s}}, u"text"_s, QJsonValue::Null}
            << QStringList{u"L"_s} << QStringList{u"null · 0 个文件\n提取线路未记录"_s};
    }

    void historyRows()
    {
        QFETCH(QJsonArray, items);
        QStringList titles;
        QStringList subtitles;
        const QJsonObject answer{{u"items"_s, items}};
        // Goes through the response parser instead of building entries by hand, so skipping bad
        // elements is tested along with the texts. Comparing whole lists afterwards also catches a
        // row too many or too few.
        for (const quarlo::HistoryEntry &entry : quarlo::HistoryEntry::listFromResponse(answer)) {
            const HistoryRow row = historyRow(entry);
            titles.append(row.title);
            subtitles.append(row.subtitle());
        }
        QTEST(titles, "titles");
        QTEST(subtitles, "subtitles");
    }

    void cardSubmitRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("empty") << QString() << false << false;
        QTest::newRow("spaces") << u"   "_s << false << false;
        QTest::newRow("tabs and line breaks") << u"\t\r\n"_s << false << false;
        // Blank means Unicode white space, not just ASCII: U+3000 is the wide space that Chinese
        // input methods type.
        QTest::newRow("ideographic and no-break spaces") << u"\u3000\u00a0"_s << false << false;
        QTest::newRow("one character") << u"a"_s << false << true;
        QTest::newRow("code inside spaces") << u"  quarlo 1 "_s << false << true;
        // The code itself would be accepted, so the refusal here comes from the busy flag alone.
        QTest::newRow("busy") << u"QUARLO-1"_s << true << false;
    }

    void cardSubmitRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, busy);
        QTEST(canSubmitCard(text, busy), "allowed");
    }
};

// Written out instead of using QTEST_MAIN so that the zone can be set first. POSIX counts the
// offset westward, so the value UTC-8 means eight hours ahead of UTC.
int main(int argc, char *argv[])
{
    // A fixed local time zone (UTC+8, no daylight saving) for the expiry line, set before
    // anything reads the zone.
    qputenv("TZ", "UTC-8");
#ifdef Q_OS_WIN
    _tzset();
#else
    // Makes the C library reread TZ, since changing the variable alone need not affect a zone it
    // has already loaded.
    tzset();
#endif
    QCoreApplication application(argc, argv);
    TestHomeTexts test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hometexts.moc"
