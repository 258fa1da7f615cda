/*
 * Turns parsed task and history records into the texts and flags shown to people. A task's status
 * is first reduced to one of five feedback states; feedbackDisplay picks its wording by that state
 * and then adds rows for the latest attempts. The dialog's rows and the full list both come from
 * attemptRow, so an attempt has the same wording and number in either place. Two checks on service
 * text are written by hand to keep ECMAScript's matching rules.
 */
#include "taskfeedback.h"

#include "api/jsontext.h"
#include "ecmascript.h"

#include <QJsonArray>
#include <algorithm>

using quarlo::jsonText;

namespace {

const QString serviceLineWord = QStringLiteral("下载线路");
const QString screenLineWord = QStringLiteral("提取线路");

// ASCII only, like [A-Z]; QChar::isUpper would also accept capitals of other alphabets.
bool isCapitalLetter(QChar c)
{
    return c.unicode() >= u'A' && c.unicode() <= u'Z';
}

bool isLineTerminator(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// number is the one-based place among all attempts of the task, not among the rows shown.
AttemptRow attemptRow(const quarlo::AttemptRecord &record, qsizetype number)
{
    AttemptRow row;
    row.title = QStringLiteral("第 %1 条 · ").arg(number) + extractionLine(record.line);
    row.status = record.status;
    switch (record.status) {
    case quarlo::AttemptStatus::ready:
        row.statusText = QStringLiteral("提取成功");
        break;
    case quarlo::AttemptStatus::submitted:
        row.statusText = QStringLiteral("已提交，等待核对");
        break;
    case quarlo::AttemptStatus::failed:
        row.statusText = QStringLiteral("本次提取未成功");
        break;
    case quarlo::AttemptStatus::running:
        row.statusText = QStringLiteral("正在提取…");
        break;
    }
    row.reason = record.reason;
    // A reason that is present but empty still wins, which leaves detail empty.
    row.detail = row.reason.value_or(row.statusText);
    return row;
}

QString triedLines(qsizetype count)
{
    return QStringLiteral("已尝试 %1 条线路").arg(count);
}

} // namespace

QString extractionLine(const QJsonValue &value)
{
    // null (and an absent member) reads as the empty text.
    QString text = value.isNull() || value.isUndefined() ? QString() : jsonText(value);
    // "^下载线路(?=\s*[A-Z]$)" with ECMAScript's \s and a $ that is the end of the whole text,
    // checked by hand: PCRE's \s and $ mean other things, and PCRE refuses text that is not
    // valid UTF-16, which a service label may be.
    if (!text.startsWith(serviceLineWord))
        return text;
    const QStringView rest = QStringView(text).mid(serviceLineWord.size());
    // The emptiness check must come first: back() and end() - 1 need at least one character. For
    // "下载线路 A" the rest is " A", a capital with only white space before it, so the label matches;
    // "下载线路 AB" fails because A is not white space.
    if (rest.isEmpty() || !isCapitalLetter(rest.back()))
        return text;
    if (!std::all_of(rest.begin(), rest.end() - 1, quarlo::isEcmaSpace))
        return text;
    // Only the prefix changes, so the spacing and the letter stay as sent. rest views the old text
    // and must not be used after this.
    text.replace(0, serviceLineWord.size(), screenLineWord);
    return text;
}

bool allLinesTried(const QString &error)
{
    // "已尝试.*没有其他可用线路": ECMAScript's dot stops at every line terminator, so both
    // phrases must stand on one line. The first 已尝试 of a line leaves the most room after it.
    const QString tried = QStringLiteral("已尝试");
    const QString noneLeft = QStringLiteral("没有其他可用线路");
    qsizetype lineStart = 0;
    // The bound includes size() so that an empty text or an empty last line gets its pass too. The
    // loop ends because lineStart moves at least one past lineEnd: for two characters without a
    // terminator it goes from 0 to 3.
    while (lineStart <= error.size()) {
        qsizetype lineEnd = lineStart;
        while (lineEnd < error.size() && !isLineTerminator(error.at(lineEnd)))
            ++lineEnd;
        const QStringView line = QStringView(error).mid(lineStart, lineEnd - lineStart);
        const qsizetype at = line.indexOf(tried);
        // The second search begins behind the first phrase, so the reverse order does not count.
        // With 已尝试 at 0 it starts at 3.
        if (at >= 0 && line.indexOf(noneLeft, at + tried.size()) >= 0)
            return true;
        lineStart = lineEnd + 1;
    }
    return false;
}

// submitted and interrupted end the tracking in statusClass, but here they mean that the outcome
// is still open. There is no default label, so compilers can warn when a new status is not
// handled.
FeedbackState feedbackState(quarlo::TaskStatus status)
{
    using quarlo::TaskStatus;
    switch (status) {
    case TaskStatus::ready:
        return FeedbackState::success;
    case TaskStatus::failed:
        return FeedbackState::failure;
    case TaskStatus::submitted:
    case TaskStatus::interrupted:
        return FeedbackState::awaitingConfirmation;
    case TaskStatus::pending:
    case TaskStatus::importing:
        return FeedbackState::running;
    case TaskStatus::cancelled:
    case TaskStatus::expired:
    case TaskStatus::unknown:
        break;
    }
    return FeedbackState::ended;
}

// Sets the fields common to all states first; the switch then overrides what differs, such as
// subLine while running and the button label for success and running.
FeedbackDisplay feedbackDisplay(const quarlo::TaskRecord &task)
{
    const QList<quarlo::AttemptRecord> &records = task.attempts();
    // Counts only the attempts that were JSON objects, so it can be smaller than
    // task.attemptCount().
    const qsizetype count = records.size();
    const QString error = task.error().value_or(QString());

    FeedbackDisplay display;
    display.state = feedbackState(task.status());
    display.attemptCount = count;
    display.subLine = triedLines(count);
    display.buttonLabel = QStringLiteral("我知道了");
    switch (display.state) {
    case FeedbackState::success:
        display.heading = QStringLiteral("提取成功");
        display.chargeHint = QStringLiteral("本次仅计 1 次，不因切换线路重复扣次。");
        display.buttonLabel = QStringLiteral("查看文件");
        break;
    case FeedbackState::failure: {
        // The error text decides the heading and hint even when there are no attempts and the
        // message itself stays hidden.
        const bool exhausted = allLinesTried(error);
        display.heading = exhausted ? QStringLiteral("可用线路已全部尝试") : QStringLiteral("暂未能完成提取");
        display.chargeHint = exhausted ? QStringLiteral("本次未扣次数，请稍后再试或联系商家。")
                                       : QStringLiteral("本次未扣次数。请联系商家核对具体原因。");
        // Without any attempt the error is not shown at all.
        display.failureBlock = count > 0;
        if (display.failureBlock)
            display.failureMessage =
                error.isEmpty() ? QStringLiteral("暂时未能完成提取，请查看线路记录。") : error;
        break;
    }
    case FeedbackState::awaitingConfirmation:
        display.heading = QStringLiteral("等待转存结果确认");
        display.chargeHint = QStringLiteral("转存结果尚未确认，请勿重复提交或更换账号。");
        break;
    case FeedbackState::running:
        // The attempt being tried is the last record, so it is number N.
        display.heading = count > 0 ? QStringLiteral("正在尝试第 %1 条线路").arg(count)
                                    : QStringLiteral("系统正在自动选择提取线路…");
        display.subLine = QStringLiteral("自动逐条尝试，成功后停止");
        display.indeterminate = true;
        display.chargeHint = QStringLiteral("关闭弹窗后，提取仍会继续；依次尝试可用线路。");
        display.buttonLabel = QStringLiteral("后台继续提取");
        break;
    case FeedbackState::ended:
        display.heading = QStringLiteral("本次提取已结束");
        display.chargeHint = QStringLiteral("可关闭弹窗查看任务详情。");
        break;
    }
    // Five attempts give indexes 2 to 4, numbered 3 to 5; with two, count - 3 is -1 and max starts
    // the loop at 0. This relies on qsizetype being signed.
    for (qsizetype i = std::max<qsizetype>(0, count - 3); i < count; ++i)
        display.rows.append(attemptRow(records.at(i), i + 1));
    return display;
}

QString stopNotice(const quarlo::TaskRecord &task)
{
    if (task.error())
        return *task.error();
    // The default stands in only for a missing progress text, not for an empty one.
    return task.progressText().value_or(QStringLiteral("任务已停止"));
}

QList<AttemptRow> attemptRows(const quarlo::TaskRecord &task)
{
    const QList<quarlo::AttemptRecord> &records = task.attempts();
    QList<AttemptRow> rows;
    for (qsizetype i = 0; i < records.size(); ++i)
        rows.append(attemptRow(records.at(i), i + 1));
    return rows;
}

HistoryRow historyRow(const quarlo::HistoryEntry &entry)
{
    HistoryRow row;
    row.title = entry.link().text().value_or(QStringLiteral("历史任务"));
    // A missing status and a count of 3 read "null · 3 个文件"; a missing count reads as 0.
    row.statusLine = entry.status().text().value_or(QStringLiteral("null")) + QStringLiteral(" · ") +
                     entry.fileCount().text().value_or(QStringLiteral("0")) + QStringLiteral(" 个文件");
    row.lineLabel = extractionLine(entry.lineName());
    // Tests the finished label, so an absent or null line gets the placeholder, as does any other
    // value whose text is empty.
    if (row.lineLabel.isEmpty())
        row.lineLabel = QStringLiteral("提取线路未记录");
    return row;
}
