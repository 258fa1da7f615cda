#include "main/hometexts.h"

#include "api/jsontext.h"
#include "api/taskfeedback.h"
#include "text/messages.h"

#include <QDateTime>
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
    return task.progressText().value_or(QStringLiteral("正在提取")) + QStringLiteral("  ") +
           task.progress().value_or(QStringLiteral("0")) + QStringLiteral("%");
}
