#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// The name of an extraction line as the screens show it. The service labels its lines
// "下载线路 A", "下载线路B", …; such a label (and only one of exactly that shape) reads 提取线路
// instead. null gives the empty text, any other value its JSON text form.
QString extractionLine(const QJsonValue &value);

// The service's error text says that every extraction line has been tried: 已尝试, then
// 没有其他可用线路 later on the same line of the text.
bool allLinesTried(const QString &error);

// The five ways the progress dialog presents a task, by its status.
enum class FeedbackState {
    success,              // "ready"
    failure,              // "failed"
    awaitingConfirmation, // "submitted", "interrupted"
    running,              // "pending", "importing"
    ended,                // anything else, or no status
};

FeedbackState feedbackState(const QJsonObject &task);

// One extraction attempt as a row of the dialog. The sign names the icon at the row's end.
struct AttemptRow {
    QString title;
    QString detail;
    QString sign;
};

// Everything the progress dialog shows for one task object. Signs are icon names.
struct FeedbackDisplay {
    FeedbackState state = FeedbackState::ended;
    quint32 accent = 0; // ARGB
    QString sign;       // "progress" means a spinning circle instead of an icon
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

FeedbackDisplay feedbackDisplay(const QJsonObject &task);
