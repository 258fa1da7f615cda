#pragma once

#include "api/taskrecords.h"
#include "quarlo_app_export.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The lines of the home screen and the history dialog that are made from service data.

// "剩余 9 次 · …" from the card's quota_remain ("-" when there is none).
QUARLO_APP_EXPORT QString quotaLine(const quarlo::CardInfo &card);
// "到期：yyyy-MM-dd HH:mm" in local time from the card's expire_at (milliseconds since the
// epoch); empty when expire_at is not a number or lies outside the dates a clock can show.
QUARLO_APP_EXPORT QString expiryLine(const quarlo::CardInfo &card);
// The line label of the current task, in bold amber above its status.
QUARLO_APP_EXPORT QString taskLineLabel(const quarlo::TaskRecord &task);
// "提取完成 · 3 个文件" for a ready task, else its progress text and percentage.
QUARLO_APP_EXPORT QString taskStatusLine(const quarlo::TaskRecord &task, qsizetype fileCount);
// How long a download still takes: "45 秒", "3 分 20 秒", "2 小时 5 分" (rounded up to whole
// seconds; beyond 99 hours "超过 99 小时").
QUARLO_APP_EXPORT QString remainingTimeLabel(double seconds);
