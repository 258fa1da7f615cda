/*
 * Checks how a task's JSON becomes the texts and states of the extraction feedback dialog. Small
 * helpers build the JSON, which passes through quarlo::TaskRecord into feedbackDisplay(), and the
 * tests compare the fields of the resulting FeedbackDisplay; extractionLine() is also tested
 * directly. Most cases sit in _data tables, where a row gives the input and the expected texts.
 * The tests share no state, so they can run alone or in any order.
 */
#include "api/taskfeedback.h"
#include "errors.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The status is a QJsonValue rather than a string so that rows can also pass values of the wrong
// type, such as true.
QJsonObject record(const QString &line, const QJsonValue &status)
{
    return {{QStringLiteral("line"), line}, {QStringLiteral("status"), status}};
}

// Only an undefined value leaves a key out. The default err is a default-constructed QJsonValue,
// which is JSON null, so a task built without an err argument carries "err": null; pass
// QJsonValue::Undefined to test a missing key.
QJsonObject taskObject(const QJsonValue &status, const QJsonArray &attempts = {}, const QJsonValue &err = {})
{
    QJsonObject task{{QStringLiteral("tid"), QStringLiteral("t1")},
                     {QStringLiteral("extraction_attempts"), attempts}};
    if (!status.isUndefined())
        task.insert(QStringLiteral("status"), status);
    if (!err.isUndefined())
        task.insert(QStringLiteral("err"), err);
    return task;
}

// The TaskRecord constructor validates the object and can throw quarlo::ApiFailure, so malformed
// tasks have to start from taskObject() instead.
quarlo::TaskRecord task(const QJsonValue &status, const QJsonArray &attempts = {}, const QJsonValue &err = {})
{
    return quarlo::TaskRecord(taskObject(status, attempts, err));
}

// Labels run through the alphabet without a space: records(2) gives 下载线路A and 下载线路B. All share one
// status, and a count of 0 gives an empty list.
QJsonArray records(int count, const QString &status = QStringLiteral("failed"))
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(record(QStringLiteral("下载线路%1").arg(QChar(u'A' + i)), status));
    return list;
}

QStringList titles(const FeedbackDisplay &display)
{
    QStringList result;
    for (const AttemptRow &row : display.rows)
        result.append(row.title);
    return result;
}

} // namespace

// QTest stores column values by metatype, and these types appear as columns in the tables below.
Q_DECLARE_METATYPE(quarlo::TaskRecord)
Q_DECLARE_METATYPE(FeedbackState)
Q_DECLARE_METATYPE(quarlo::AttemptStatus)

class TestExtractionFeedback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The leading word 下载线路 turns into 提取线路 only when nothing but optional white space and a
    // single letter A to Z follows up to the end of the text. The white space itself is kept as it
    // was; any other text comes back unchanged.
    void extractionLine_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");

        QTest::newRow("space and letter") << QJsonValue(u"下载线路 B"_s) << u"提取线路 B"_s;
        QTest::newRow("letter alone") << QJsonValue(u"下载线路B"_s) << u"提取线路B"_s;
        QTest::newRow("several spaces") << QJsonValue(u"下载线路 \t C"_s) << u"提取线路 \t C"_s;
        QTest::newRow("line break before the letter") << QJsonValue(u"下载线路\nD"_s) << u"提取线路\nD"_s;
        // ECMAScript counts U+00A0, U+3000 and U+FEFF as white space. A plain \s in PCRE misses
        // them, and U+FEFF is not a space by its Unicode properties either, so these rows fail if
        // the matching relies on either definition.
        QTest::newRow("no-break space") << QJsonValue(u"下载线路\u00a0E"_s) << u"提取线路\u00a0E"_s;
        QTest::newRow("ideographic space") << QJsonValue(u"下载线路\u3000F"_s) << u"提取线路\u3000F"_s;
        QTest::newRow("byte order mark") << QJsonValue(u"下载线路\ufeffG"_s) << u"提取线路\ufeffG"_s;
        // Not white space to ECMAScript, though PCRE or Unicode may call them so.
        QTest::newRow("next line") << QJsonValue(u"下载线路\u0085B"_s) << u"下载线路\u0085B"_s;
        QTest::newRow("zero-width space") << QJsonValue(u"下载线路\u200bB"_s) << u"下载线路\u200bB"_s;
        // $ is the end of the text, not the end of a line.
        QTest::newRow("line break after the letter") << QJsonValue(u"下载线路B\n"_s) << u"下载线路B\n"_s;
        QTest::newRow("two letters") << QJsonValue(u"下载线路AB"_s) << u"下载线路AB"_s;
        QTest::newRow("small letter") << QJsonValue(u"下载线路 b"_s) << u"下载线路 b"_s;
        // U+FF22 is an upper-case letter in Unicode, so this row fails if the letter test is
        // widened beyond ASCII.
        QTest::newRow("full-width letter") << QJsonValue(u"下载线路Ｂ"_s) << u"下载线路Ｂ"_s;
        QTest::newRow("digit") << QJsonValue(u"下载线路 2"_s) << u"下载线路 2"_s;
        QTest::newRow("word alone") << QJsonValue(u"下载线路"_s) << u"下载线路"_s;
        QTest::newRow("only space after") << QJsonValue(u"下载线路 "_s) << u"下载线路 "_s;
        QTest::newRow("word not leading") << QJsonValue(u"备用下载线路B"_s) << u"备用下载线路B"_s;
        const QString loneSurrogate = u"下载线路 "_s + QChar(char16_t(0xd800)) + u"B"_s;
        QTest::newRow("lone surrogate") << QJsonValue(loneSurrogate) << loneSurrogate;
        QTest::newRow("other label") << QJsonValue(u"主线路"_s) << u"主线路"_s;
        // Null and absent values give an empty text, whereas a number is converted to its decimal
        // text.
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString();
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("number") << QJsonValue(7) << u"7"_s;
    }

    void extractionLine()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        // The leading :: is required, as the slot of the same name hides the global function
        // inside this class.
        QCOMPARE(::extractionLine(value), expected);
    }

    // The attempt records are all "failed", even in the "ready" row, which shows that the state
    // follows the task's own status and not that of its attempts.
    void displayStates_data()
    {
        QTest::addColumn<quarlo::TaskRecord>("task");
        QTest::addColumn<FeedbackState>("state");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("subLine");
        QTest::addColumn<bool>("indeterminate");
        QTest::addColumn<QString>("chargeHint");
        QTest::addColumn<QString>("button");

        // The 2 is the number of records passed in; settled states report it as attempts made,
        // while a running task uses the same count in its heading as the line being tried now.
        const QString tried2 = u"已尝试 2 条线路"_s;
        const QString ended = u"本次提取已结束"_s;
        const QString endedHint = u"可关闭弹窗查看任务详情。"_s;
        const QString ok = u"我知道了"_s;
        QTest::newRow("ready") << task(u"ready"_s, records(2)) << FeedbackState::success << u"提取成功"_s
                               << tried2 << false << u"本次仅计 1 次，不因切换线路重复扣次。"_s
                               << u"查看文件"_s;
        QTest::newRow("failed") << task(u"failed"_s, records(2), u"转存失败"_s) << FeedbackState::failure
                                << u"暂未能完成提取"_s << tried2 << false
                                << u"本次未扣次数。请联系商家核对具体原因。"_s << ok;
        QTest::newRow("submitted") << task(u"submitted"_s, records(2)) << FeedbackState::awaitingConfirmation
                                   << u"等待转存结果确认"_s << tried2 << false
                                   << u"转存结果尚未确认，请勿重复提交或更换账号。"_s << ok;
        QTest::newRow("interrupted") << task(u"interrupted"_s, records(2))
                                     << FeedbackState::awaitingConfirmation << u"等待转存结果确认"_s << tried2
                                     << false << u"转存结果尚未确认，请勿重复提交或更换账号。"_s << ok;
        const QString runningHint = u"关闭弹窗后，提取仍会继续；依次尝试可用线路。"_s;
        const QString runningSub = u"自动逐条尝试，成功后停止"_s;
        // Without records there is no line to number, so the heading speaks of choosing one; the
        // row after it has two records and names the second.
        QTest::newRow("pending without records")
            << task(u"pending"_s) << FeedbackState::running << u"系统正在自动选择提取线路…"_s << runningSub
            << true << runningHint << u"后台继续提取"_s;
        QTest::newRow("importing with two records")
            << task(u"importing"_s, records(2)) << FeedbackState::running << u"正在尝试第 2 条线路"_s
            << runningSub << true << runningHint << u"后台继续提取"_s;
        QTest::newRow("cancelled") << task(u"cancelled"_s, records(2)) << FeedbackState::ended << ended
                                   << tried2 << false << endedHint << ok;
        // A settled task without records still gets the sentence about attempts, with a count of
        // 0.
        QTest::newRow("expired") << task(u"expired"_s) << FeedbackState::ended << ended
                                 << u"已尝试 0 条线路"_s << false << endedHint << ok;
        QTest::newRow("no status") << task(QJsonValue::Undefined, records(2)) << FeedbackState::ended << ended
                                   << tried2 << false << endedHint << ok;
        // A status that is missing, not a string or in different case matches none of the known
        // ones and ends up as "ended", not as running or as an error.
        QTest::newRow("status not text")
            << task(1, records(2)) << FeedbackState::ended << ended << tried2 << false << endedHint << ok;
        QTest::newRow("status in capitals") << task(u"READY"_s, records(2)) << FeedbackState::ended << ended
                                            << tried2 << false << endedHint << ok;
    }

    void displayStates()
    {
        // The fetched variable hides the helper function task() for the rest of this slot.
        QFETCH(quarlo::TaskRecord, task);
        const FeedbackDisplay display = feedbackDisplay(task);
        QTEST(display.state, "state");
        QTEST(display.heading, "heading");
        QTEST(display.subLine, "subLine");
        QTEST(display.indeterminate, "indeterminate");
        QTEST(display.chargeHint, "chargeHint");
        QTEST(display.buttonLabel, "button");
    }

    // Five attempts leave rows for the third to fifth, and the titles keep those positions instead
    // of restarting at 1. The sub-line still counts all five.
    void onlyTheLastThreeAttemptsAreRowsNumberedInTheWholeList()
    {
        QJsonArray attempts = records(2);
        attempts.append(record(u"下载线路 C"_s, u"ready"_s));
        // Has no line at all, so its title stops right after the separator.
        attempts.append(QJsonObject{{u"status"_s, u"submitted"_s}});
        attempts.append(
            QJsonObject{{u"line"_s, u"下载线路E"_s}, {u"status"_s, u"failed"_s}, {u"reason"_s, u""_s}});

        const FeedbackDisplay display = feedbackDisplay(task(u"ready"_s, attempts));

        QCOMPARE(display.subLine, u"已尝试 5 条线路"_s);
        QCOMPARE(titles(display),
                 (QStringList{u"第 3 条 · 提取线路 C"_s, u"第 4 条 · "_s, u"第 5 条 · 提取线路E"_s}));
        QCOMPARE(display.rows.at(0).detail, u"提取成功"_s);
        QCOMPARE(display.rows.at(1).detail, u"已提交，等待核对"_s);
        QCOMPARE(display.rows.at(2).detail, QString()); // an empty reason still replaces the status text
    }

    // Of the four elements only two are objects. Numbering happens after the others are dropped,
    // so 下载线路B, fourth in the array, becomes attempt 2 in both the heading and its row title.
    void elementsThatAreNotObjectsAreNeitherCountedNorShown()
    {
        const QJsonArray attempts{record(u"下载线路A"_s, u"failed"_s), u"下载线路X"_s, QJsonValue::Null,
                                  record(u"下载线路B"_s, u"running"_s)};

        const FeedbackDisplay running = feedbackDisplay(task(u"importing"_s, attempts));
        QCOMPARE(running.heading, u"正在尝试第 2 条线路"_s);
        QCOMPARE(titles(running), (QStringList{u"第 1 条 · 提取线路A"_s, u"第 2 条 · 提取线路B"_s}));

        const FeedbackDisplay settled = feedbackDisplay(task(u"failed"_s, attempts));
        QCOMPARE(settled.subLine, u"已尝试 2 条线路"_s);

        // A list that is not a list never reaches the dialog: the task is refused as it arrives.
        QJsonObject notAList = taskObject(u"pending"_s);
        // insert() replaces the empty array that taskObject() put under this key.
        notAList.insert(u"extraction_attempts"_s, u"none"_s);
        // The braces matter: with parentheses, the statement inside the macro would declare a
        // variable named notAList instead of constructing a TaskRecord from it.
        QVERIFY_THROWS_EXCEPTION(quarlo::ApiFailure, quarlo::TaskRecord{notAList});
    }

    // A reason, when present and not null, replaces the text derived from the status but leaves
    // the status value alone. A status that is missing or not a string counts as running.
    void attemptRowText_data()
    {
        QTest::addColumn<QJsonObject>("attempt");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<quarlo::AttemptStatus>("status");

        QTest::newRow("ready") << record(u"L"_s, u"ready"_s) << u"提取成功"_s << quarlo::AttemptStatus::ready;
        QTest::newRow("submitted") << record(u"L"_s, u"submitted"_s) << u"已提交，等待核对"_s
                                   << quarlo::AttemptStatus::submitted;
        QTest::newRow("failed") << record(u"L"_s, u"failed"_s) << u"本次提取未成功"_s
                                << quarlo::AttemptStatus::failed;
        QTest::newRow("running") << record(u"L"_s, u"running"_s) << u"正在提取…"_s
                                 << quarlo::AttemptStatus::running;
        QTest::newRow("no status") << QJsonObject{{u"line"_s, u"L"_s}} << u"正在提取…"_s
                                   << quarlo::AttemptStatus::running;
        QTest::newRow("status not text")
            << record(u"L"_s, true) << u"正在提取…"_s << quarlo::AttemptStatus::running;
        // The same object is changed between rows; this works because each row stores its own
        // copy.
        QJsonObject reason = record(u"L"_s, u"failed"_s);
        reason.insert(u"reason"_s, u"线路繁忙"_s);
        QTest::newRow("reason") << reason << u"线路繁忙"_s << quarlo::AttemptStatus::failed;
        reason.insert(u"reason"_s, QJsonValue::Null);
        QTest::newRow("null reason") << reason << u"本次提取未成功"_s << quarlo::AttemptStatus::failed;
        // Zero guards against treating a falsy value as absent: it has to appear as the text "0".
        reason.insert(u"reason"_s, 0);
        QTest::newRow("number reason") << reason << u"0"_s << quarlo::AttemptStatus::failed;
    }

    void attemptRowText()
    {
        QFETCH(QJsonObject, attempt);
        const FeedbackDisplay display = feedbackDisplay(task(u"pending"_s, QJsonArray{attempt}));
        // Comes before the at(0) calls, since a failed QCOMPARE leaves the slot and so avoids
        // indexing an empty list.
        QCOMPARE(display.rows.size(), 1);
        QCOMPARE(display.rows.at(0).title, u"第 1 条 · L"_s);
        QTEST(display.rows.at(0).detail, "detail");
        QTEST(display.rows.at(0).status, "status");
    }

    // Two independent outcomes are covered. allTried needs 已尝试 and, later on the same line,
    // 没有其他可用线路; block needs at least one attempt record. The message is the error text, or a
    // fallback when that is empty or missing.
    void failureTexts_data()
    {
        QTest::addColumn<QJsonValue>("err");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("allTried");
        QTest::addColumn<bool>("block");
        QTest::addColumn<QString>("message");

        const QString exhausted = u"已尝试 3 条线路，没有其他可用线路"_s;
        QTest::newRow("all tried") << QJsonValue(exhausted) << 3 << true << true << exhausted;
        // Nothing stands between the two phrases, so the gap may be empty.
        QTest::newRow("phrases adjoining")
            << QJsonValue(u"已尝试没有其他可用线路"_s) << 1 << true << true << u"已尝试没有其他可用线路"_s;
        QTest::newRow("on a later line") << QJsonValue(u"提取失败\n已尝试全部，没有其他可用线路"_s) << 1
                                         << true << true << u"提取失败\n已尝试全部，没有其他可用线路"_s;
        // These four characters are the line terminators of ECMAScript, where a dot matches none
        // of them. With one of them between the phrases, the error no longer counts as "all
        // tried", though its text is still shown in full.
        for (const auto &[name, separator] :
             {std::pair{"line feed", u"\n"}, std::pair{"carriage return", u"\r"},
              std::pair{"line separator", u"\u2028"}, std::pair{"paragraph separator", u"\u2029"}}) {
            const QString text = u"已尝试 3 条线路"_s + QString::fromUtf16(separator) + u"没有其他可用线路"_s;
            QTest::newRow(name) << QJsonValue(text) << 3 << false << true << text;
        }
        QTest::newRow("wrong order") << QJsonValue(u"没有其他可用线路，已尝试"_s) << 1 << false << true
                                     << u"没有其他可用线路，已尝试"_s;
        QTest::newRow("empty error") << QJsonValue(u""_s) << 2 << false << true
                                     << u"暂时未能完成提取，请查看线路记录。"_s;
        // Undefined makes taskObject() leave the err key out, unlike its null default.
        QTest::newRow("no error") << QJsonValue(QJsonValue::Undefined) << 1 << false << true
                                  << u"暂时未能完成提取，请查看线路记录。"_s;
        QTest::newRow("number error") << QJsonValue(500) << 1 << false << true << u"500"_s;
        // With no attempts the block is hidden and the message stays empty even though an error
        // exists. The next row shows that the heading and charge hint still react to the error
        // text.
        QTest::newRow("no attempts") << QJsonValue(u"转存失败"_s) << 0 << false << false << QString();
        QTest::newRow("no attempts, all tried") << QJsonValue(exhausted) << 0 << true << false << QString();
    }

    // Heading and charge hint are derived from allTried alone, so they are checked here rather
    // than repeated as columns in every row.
    void failureTexts()
    {
        QFETCH(QJsonValue, err);
        QFETCH(int, attempts);
        QFETCH(bool, allTried);

        const FeedbackDisplay display = feedbackDisplay(task(u"failed"_s, records(attempts), err));

        QCOMPARE(display.heading, allTried ? u"可用线路已全部尝试"_s : u"暂未能完成提取"_s);
        QCOMPARE(display.chargeHint, allTried ? u"本次未扣次数，请稍后再试或联系商家。"_s
                                              : u"本次未扣次数。请联系商家核对具体原因。"_s);
        QTEST(display.failureBlock, "block");
        QTEST(display.failureMessage, "message");
    }

    // The task has both attempts and an error, which would fill the block if it had failed; being
    // cancelled is enough to keep it hidden and its message empty.
    void failureBlockOnlyInTheFailureState()
    {
        const FeedbackDisplay display = feedbackDisplay(task(u"cancelled"_s, records(2), u"已取消"_s));
        QVERIFY(!display.failureBlock);
        QVERIFY(display.failureMessage.isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include below it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestExtractionFeedback)
#include "test_extractionfeedback.moc"
