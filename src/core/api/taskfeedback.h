#pragma once

#include "quarlo_core_export.h"

// How an extraction task reads for people: the texts of the progress dialog, of line labels
// and of a stopped task. The screens and the command line share them.

#include "api/taskrecords.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// The name of an extraction line as the screens show it. The service labels its lines
// "下载线路 A", "下载线路B", …; such a label (and only one of exactly that shape) reads 提取线路
// instead. null gives the empty text, any other value its JSON text form.
QUARLO_CORE_EXPORT QString extractionLine(const QJsonValue &value);

// The service's error text says that every extraction line has been tried: 已尝试, then
// 没有其他可用线路 later on the same line of the text.
QUARLO_CORE_EXPORT bool allLinesTried(const QString &error);

// The five ways the progress dialog presents a task, by its status. Unlike the task tracking,
// which keeps following a status it does not know, the dialog shows such a task as ended.
enum class FeedbackState {
    success,              // ready
    failure,              // failed
    awaitingConfirmation, // submitted, interrupted
    running,              // pending, importing
    ended,                // anything else, or no status
};

FeedbackState feedbackState(quarlo::TaskStatus status);

// One extraction attempt as a row of the dialog. How its state looks is the screen's business.
struct AttemptRow {
    QString title;
    QString detail; // the reason when the record gives one, else statusText
    quarlo::AttemptStatus status = quarlo::AttemptStatus::running;
    QString statusText;            // what the record's status alone says
    std::optional<QString> reason; // the record's reason, when not absent or null
};

// The texts and flags the progress dialog shows for one task object; colours and signs follow
// from the state on the screen.
struct FeedbackDisplay {
    FeedbackState state = FeedbackState::ended;
    QString heading;
    QString subLine;
    bool indeterminate = false;
    QString chargeHint;
    QString buttonLabel;
    bool failureBlock = false;
    QString failureMessage;
    qsizetype attemptCount = 0;
    QList<AttemptRow> rows; // the last three attempts at most
};

QUARLO_CORE_EXPORT FeedbackDisplay feedbackDisplay(const quarlo::TaskRecord &task);

// What is left in the notice line when a task stops: its `err`, else its `progress_text`, else
// "任务已停止" (an empty `err` stays empty).
QUARLO_CORE_EXPORT QString stopNotice(const quarlo::TaskRecord &task);

// Every extraction attempt of the task as a row, in order (the dialog shows the last three).
QUARLO_CORE_EXPORT QList<AttemptRow> attemptRows(const quarlo::TaskRecord &task);

// One extraction of the card's history, as the history dialog and the command line list it.
struct HistoryRow {
    QString title;      // the link, or 历史任务
    QString statusLine; // "ready · 3 个文件": the status ("null" when there is none) and the count
    QString lineLabel;  // the extraction line as extractionLine names it, or 提取线路未记录
    // The dialog's two lines under the title.
    QString subtitle() const { return statusLine + QLatin1Char('\n') + lineLabel; }
};

QUARLO_CORE_EXPORT HistoryRow historyRow(const quarlo::HistoryEntry &entry);
