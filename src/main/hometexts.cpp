/*
 * Turns card and task records into the Chinese lines that the screen shows, keeping no state
 * between calls; a missing value becomes a placeholder text, or an empty string in the case of the
 * expiry date.
 */
#include "main/hometexts.h"

#include "api/jsontext.h"
#include "api/taskfeedback.h"

#include <QDateTime>
#include <cmath>

QString quotaLine(const quarlo::CardInfo &card)
{
    return QStringLiteral("剩余 ") + card.quotaRemain().value_or(QStringLiteral("-")) +
           QStringLiteral(" 次 · 单次解析上限以卡密为准");
}

QString expiryLine(const quarlo::CardInfo &card)
{
    if (!card.expireAt())
        return {};
    // The range of dates that clocks (and the web site's scripts) can represent: ±10^8 days.
    constexpr double limit = 8.64e15;
    const double milliseconds = std::trunc(*card.expireAt());
    // The comparison is negated so that NaN is refused along with dates out of range, which keeps
    // the conversion to qint64 below within its limits.
    if (!(std::fabs(milliseconds) <= limit))
        return {};
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), Qt::LocalTime);
    if (!moment.isValid())
        return {};
    return QStringLiteral("到期：") + moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString taskLineLabel(const quarlo::TaskRecord &task)
{
    const QString line = extractionLine(task.lineName());
    return line.isEmpty() ? QStringLiteral("提取线路待确认") : line;
}

QString taskStatusLine(const quarlo::TaskRecord &task, qsizetype fileCount)
{
    if (task.statusClass() == quarlo::TaskStatusClass::ready)
        return QStringLiteral("提取完成 · %1 个文件").arg(fileCount);
    // A task with neither text nor figure reads "正在提取  0%".
    return task.progressText().value_or(QStringLiteral("正在提取")) + QStringLiteral("  ") +
           task.progress().value_or(QStringLiteral("0")) + QStringLiteral("%");
}
