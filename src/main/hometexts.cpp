#include "main/hometexts.h"

#include "api/jsontext.h"
#include "api/taskfeedback.h"
#include "text/messages.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

QString quotaLine(const quarlo::CardInfo &card)
{
    return quarlo::messages::cardQuota(card);
}

QString expiryLine(const quarlo::CardInfo &card)
{
    return quarlo::messages::cardExpiry(card);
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

QString remainingTimeLabel(double seconds)
{
    if (!(seconds < 99.0 * 3600))
        return QStringLiteral("超过 99 小时");
    const qint64 whole = qint64(std::ceil(std::max(0.0, seconds)));
    if (whole < 60)
        return QStringLiteral("%1 秒").arg(whole);
    if (whole < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1 小时 %2 分").arg(whole / 3600).arg(whole % 3600 / 60);
}
