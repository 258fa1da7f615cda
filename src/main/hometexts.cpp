#include "main/hometexts.h"

#include "api/jsontext.h"
#include "api/taskfeedback.h"
#include "api/taskrecords.h"

#include <QDateTime>
#include <cmath>

using quarlo::jsonText;
using quarlo::memberText;

QString quotaLine(const QJsonObject &card)
{
    return QStringLiteral("剩余 ") +
           memberText(card, QStringLiteral("quota_remain")).value_or(QStringLiteral("-")) +
           QStringLiteral(" 次 · 单次解析上限以卡密为准");
}

QString expiryLine(const QJsonObject &card)
{
    const QJsonValue value = card.value(QStringLiteral("expire_at"));
    if (!value.isDouble())
        return {};
    // The range of dates that clocks (and the web site's scripts) can represent: ±10^8 days.
    constexpr double limit = 8.64e15;
    const double milliseconds = std::trunc(value.toDouble());
    if (!(std::fabs(milliseconds) <= limit))
        return {};
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), Qt::LocalTime);
    if (!moment.isValid())
        return {};
    return QStringLiteral("到期：") + moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString taskLineLabel(const QJsonObject &task)
{
    const QString line = extractionLine(task.value(QStringLiteral("service_account_nickname")));
    return line.isEmpty() ? QStringLiteral("提取线路待确认") : line;
}

QString taskStatusLine(const QJsonObject &task, qsizetype fileCount)
{
    if (quarlo::taskStatusClass(task) == quarlo::TaskStatusClass::ready)
        return QStringLiteral("提取完成 · %1 个文件").arg(fileCount);
    return memberText(task, QStringLiteral("progress_text")).value_or(QStringLiteral("正在提取")) +
           QStringLiteral("  ") + memberText(task, QStringLiteral("progress")).value_or(QStringLiteral("0")) +
           QStringLiteral("%");
}

bool hasExtractionAttempts(const QJsonObject &task)
{
    const QJsonValue attempts = task.value(QStringLiteral("extraction_attempts"));
    return attempts.isArray() && !attempts.toArray().isEmpty();
}
