#pragma once

#include "jsontext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace quarlo {

// How the task tracking treats a task's `status`.
enum class TaskStatusClass {
    running, // "pending", "importing", and any word it does not know (or none)
    ready,   // "ready": the files can be listed
    stop,    // "submitted", "failed", "cancelled", "expired", "interrupted"
};

TaskStatusClass taskStatusClass(const QJsonObject &task);
bool isStopStatus(const QString &status);

// The text form of the task's `tid`, or nothing when it is absent or null.
std::optional<QString> taskTid(const QJsonObject &task);

// True only when the task's `tid` is a JSON string equal to text: a tid of another type (the
// number 7, say) never matches a text, not even "7".
bool taskTidMatches(const QJsonObject &task, const QString &text);

// The task's `extraction_attempts` (absent or null: none). A value that is not an array fails
// with ApiFailure("服务响应格式无效").
QJsonArray extractionAttempts(const QJsonObject &task);
qsizetype attemptCount(const QJsonObject &task);

// The members a response must carry, copied out; a missing or mistyped one fails with
// ApiFailure("服务响应格式无效").
QJsonObject responseTask(const QJsonObject &response); // `task`, an object
QJsonArray responseFiles(const QJsonObject &response); // `files`, an array of objects

// File entries of `download/list`.
QString fileFid(const QJsonObject &file);                 // text form of `fid`
std::optional<QString> fileName(const QJsonObject &file); // text form of `name`; nothing when absent/null
double fileSize(const QJsonObject &file); // `size`; fails with ApiFailure("服务响应格式无效") unless a number
// `size` truncated toward zero to a byte count (checked as fileSize). Integers the parser kept
// as 64-bit integers stay exact; doubles beyond the 64-bit range saturate instead of overflowing.
qint64 fileSizeBytes(const QJsonObject &file);

} // namespace quarlo
