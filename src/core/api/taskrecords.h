#pragma once

#include "jsontext.h"
#include "quarlo_core_export.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

namespace quarlo {

// A task's `status`, read once. A word the client does not know, a value that is not a string,
// or no status at all is `unknown`.
enum class TaskStatus {
    pending,
    importing,
    ready,
    submitted,
    failed,
    cancelled,
    expired,
    interrupted,
    unknown
};

// The one place that reads a status word.
TaskStatus taskStatus(const QJsonValue &status);

// What following a task does with a status. Unknown statuses keep being followed; the progress
// dialog shows them as ended, by its own rule on the same enum.
enum class TaskStatusClass {
    running, // pending, importing, unknown
    ready,   // the files can be listed
    stop,    // submitted, failed, cancelled, expired, interrupted
};

TaskStatusClass statusClass(TaskStatus status);

// The state of one extraction attempt, by its own status words ("ready", "submitted",
// "failed"); anything else means the attempt is still running.
enum class AttemptStatus { running, ready, submitted, failed };

// One element of a task's `extraction_attempts`.
struct AttemptRecord {
    QJsonValue line; // as sent: the label is made for display by extractionLine
    AttemptStatus status = AttemptStatus::running;
    std::optional<QString> reason; // text form, when the member is neither absent nor null
};

// A task object of the service, parsed once. Members the client does not read stay in json().
class QUARLO_CORE_EXPORT TaskRecord
{
public:
    TaskRecord() = default;
    // Fails with ApiFailure("服务响应格式无效") when `extraction_attempts` is neither absent, null
    // nor an array.
    explicit TaskRecord(const QJsonObject &task);
    // The required `task` member of an answer; missing or not an object fails as above.
    static TaskRecord fromResponse(const QJsonObject &response);
    // The `task` member of an answer when it is an object, else nothing.
    static std::optional<TaskRecord> fromOptionalMember(const QJsonObject &response);

    // The text form of `tid`; nothing when it is absent or null.
    const std::optional<QString> &tid() const { return m_tid; }
    // True only when `tid` is a JSON string equal to text: the number 7 never matches "7".
    bool hasTid(const QString &text) const { return m_tidIsString && m_tid == text; }
    TaskStatus status() const { return m_status; }
    TaskStatusClass statusClass() const { return quarlo::statusClass(m_status); }
    // The text form of `status` (nothing when absent or null): a change of it is news.
    const std::optional<QString> &statusText() const { return m_statusText; }
    const std::optional<QString> &progress() const { return m_progress; }
    const std::optional<QString> &progressText() const { return m_progressText; }
    const std::optional<QString> &error() const { return m_error; }
    const QJsonValue &lineName() const { return m_lineName; }
    // The number of elements of `extraction_attempts`, whatever they are.
    qsizetype attemptCount() const { return m_attemptCount; }
    // The elements that are objects, in order.
    const QList<AttemptRecord> &attempts() const { return m_attempts; }
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
    std::optional<QString> m_tid;
    bool m_tidIsString = false;
    TaskStatus m_status = TaskStatus::unknown;
    std::optional<QString> m_statusText;
    std::optional<QString> m_progress;
    std::optional<QString> m_progressText;
    std::optional<QString> m_error;
    QJsonValue m_lineName;
    qsizetype m_attemptCount = 0;
    QList<AttemptRecord> m_attempts;
};

// A file entry of `download/list`, parsed once.
class QUARLO_CORE_EXPORT FileEntry
{
public:
    FileEntry() = default;
    explicit FileEntry(const QJsonObject &file);
    // The required `files` array of an answer; missing, or holding anything but objects, fails
    // with ApiFailure("服务响应格式无效").
    static QList<FileEntry> listFromResponse(const QJsonObject &response);

    // The text form of `fid`.
    const QString &fid() const { return m_fid; }
    // The text form of `name`; nothing when absent or null.
    const std::optional<QString> &name() const { return m_name; }
    // `size` when it is a number.
    const std::optional<double> &size() const { return m_size; }
    // `size` truncated toward zero to a byte count; fails with ApiFailure("服务响应格式无效")
    // unless `size` is a number. Integers the parser kept exact stay exact; numbers beyond the
    // 64-bit range saturate.
    qint64 sizeBytes() const;
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
    QString m_fid;
    std::optional<QString> m_name;
    std::optional<double> m_size;
    std::optional<qint64> m_sizeBytes;
};

// A member of a history entry as it came: its text form, which the screens show whatever its
// type, and whether it was one of the scalar kinds (a string or a number) that the command line's
// JSON passes on.
class QUARLO_CORE_EXPORT HistoryValue
{
public:
    HistoryValue() = default;
    explicit HistoryValue(const QJsonValue &value);

    // The text form; nothing when the member is absent or null.
    const std::optional<QString> &text() const { return m_text; }
    // The text form of a string or a number; nothing for any other value.
    std::optional<QString> scalarText() const { return m_scalar.isUndefined() ? std::nullopt : m_text; }
    // A string or a number as sent; null for any other value.
    QJsonValue scalar() const { return m_scalar.isUndefined() ? QJsonValue() : m_scalar; }

private:
    std::optional<QString> m_text;
    QJsonValue m_scalar = QJsonValue(QJsonValue::Undefined);
};

// One extraction of the card's history (an element of the `items` of `extract/history`), parsed
// once. Every member may be absent, null or of another type than the service means to send: the
// entry keeps what came, and the readers put their own words where nothing did.
class QUARLO_CORE_EXPORT HistoryEntry
{
public:
    HistoryEntry() = default;
    explicit HistoryEntry(const QJsonObject &item);
    // The `items` of an answer, in order. Absent or null is an empty history; a value that is not
    // an array fails with ApiFailure("服务响应格式无效"); elements that are not objects are left out.
    static QList<HistoryEntry> listFromResponse(const QJsonObject &response);

    // The task id, by which the command line's download takes the task up again.
    const HistoryValue &tid() const { return m_tid; }
    // The share link of the extraction.
    const HistoryValue &link() const { return m_link; }
    // The task's status word, shown as it is, whatever it is.
    const HistoryValue &status() const { return m_status; }
    const HistoryValue &fileCount() const { return m_fileCount; }
    // `extraction_line` as sent: the label is made for display by extractionLine.
    const QJsonValue &lineName() const { return m_lineName; }
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
    HistoryValue m_tid;
    HistoryValue m_link;
    HistoryValue m_status;
    HistoryValue m_fileCount;
    QJsonValue m_lineName;
};

// The card of a logged-in session, parsed once.
class QUARLO_CORE_EXPORT CardInfo
{
public:
    CardInfo() = default;
    explicit CardInfo(const QJsonObject &card);
    // The required `card` member of an answer; missing or not an object fails with
    // ApiFailure("服务响应格式无效").
    static CardInfo fromResponse(const QJsonObject &response);
    // The `card` member of an answer when it is an object, else nothing.
    static std::optional<CardInfo> fromOptionalMember(const QJsonObject &response);

    // The text form of `quota_remain`; nothing when absent or null.
    const std::optional<QString> &quotaRemain() const { return m_quotaRemain; }
    // `expire_at` (milliseconds since the epoch) when it is a number.
    const std::optional<double> &expireAt() const { return m_expireAt; }
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
    std::optional<QString> m_quotaRemain;
    std::optional<double> m_expireAt;
};

} // namespace quarlo
