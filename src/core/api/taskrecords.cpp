/*
 * Parses the service's JSON into records for tasks, files, history entries and the card. Static
 * factories pick a member out of an answer and check its shape, then constructors read the fields
 * once and keep the source object beside them. Strictness differs by member: a malformed required
 * one throws a shared ApiFailure, an optional one yields nothing, and stray elements among
 * attempts or history items are skipped. Status words become enums here, and statusClass derives
 * from them whether a task is still to be followed.
 */
#include "taskrecords.h"

#include "errors.h"
#include "text/messages.h"

#include <limits>

namespace quarlo {

namespace {

// Returns the failure instead of throwing it, so control visibly ends at the check that failed.
ApiFailure malformedResponse()
{
    return ApiFailure(messages::malformedResponse());
}

// Words match exactly, including case: "Ready" counts as running.
AttemptStatus attemptStatus(const QJsonValue &status)
{
    if (!status.isString())
        return AttemptStatus::running;
    const QString word = status.toString();
    if (word == u"ready")
        return AttemptStatus::ready;
    if (word == u"submitted")
        return AttemptStatus::submitted;
    if (word == u"failed")
        return AttemptStatus::failed;
    return AttemptStatus::running;
}

AttemptRecord attemptRecord(const QJsonObject &record)
{
    // The values must follow the declaration order of AttemptRecord: line, status, reason.
    return {record.value(QStringLiteral("line")), attemptStatus(record.value(QStringLiteral("status"))),
            memberText(record, QStringLiteral("reason"))};
}

qint64 truncatedBytes(const QJsonValue &size)
{
    // An integer the parser kept exact arrives as LongLong. Going through double would round it
    // above 2^53: 9007199254740993 would become 9007199254740992.
    const QVariant exact = size.toVariant();
    if (exact.typeId() == QMetaType::LongLong)
        return exact.toLongLong();
    const double value = size.toDouble();
    // 2^63 is exact as a double, while the largest qint64 is not and would round up to it, hence
    // >= below. Both bounds must be tested before the cast, because casting an out-of-range double
    // is undefined. So 1e19 gives the maximum and 1536.9 gives 1536.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (value >= limit)
        return std::numeric_limits<qint64>::max();
    if (value <= -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(value); // truncates toward zero
}

} // namespace

TaskStatus taskStatus(const QJsonValue &status)
{
    if (!status.isString())
        return TaskStatus::unknown;
    const QString word = status.toString();
    // A new status needs a row here as well as an enum value; without it the word reads as
    // unknown, which statusClass keeps following.
    static const std::pair<QLatin1String, TaskStatus> words[] = {
        {QLatin1String("pending"), TaskStatus::pending},
        {QLatin1String("importing"), TaskStatus::importing},
        {QLatin1String("ready"), TaskStatus::ready},
        {QLatin1String("submitted"), TaskStatus::submitted},
        {QLatin1String("failed"), TaskStatus::failed},
        {QLatin1String("cancelled"), TaskStatus::cancelled},
        {QLatin1String("expired"), TaskStatus::expired},
        {QLatin1String("interrupted"), TaskStatus::interrupted},
    };
    for (const auto &[text, value] : words) {
        if (word == text)
            return value;
    }
    return TaskStatus::unknown;
}

TaskStatusClass statusClass(TaskStatus status)
{
    switch (status) {
    case TaskStatus::ready:
        return TaskStatusClass::ready;
    case TaskStatus::submitted:
    case TaskStatus::failed:
    case TaskStatus::cancelled:
    case TaskStatus::expired:
    case TaskStatus::interrupted:
        return TaskStatusClass::stop;
    case TaskStatus::pending:
    case TaskStatus::importing:
    case TaskStatus::unknown:
        break;
    }
    return TaskStatusClass::running;
}

// The initialisers read the parameter, not m_json, so they do not depend on the order of the
// members. m_tidIsString keeps the type that the text form loses.
TaskRecord::TaskRecord(const QJsonObject &task)
    : m_json(task), m_tid(memberText(task, QStringLiteral("tid"))),
      m_tidIsString(task.value(QStringLiteral("tid")).isString()),
      m_status(taskStatus(task.value(QStringLiteral("status")))),
      m_statusText(memberText(task, QStringLiteral("status"))),
      m_progress(memberText(task, QStringLiteral("progress"))),
      m_progressText(memberText(task, QStringLiteral("progress_text"))),
      m_error(memberText(task, QStringLiteral("err"))),
      m_lineName(task.value(QStringLiteral("service_account_nickname")))
{
    const QJsonValue attempts = task.value(QStringLiteral("extraction_attempts"));
    if (attempts.isUndefined() || attempts.isNull())
        return;
    if (!attempts.isArray())
        throw malformedResponse();
    const QJsonArray list = attempts.toArray();
    // Taken before filtering: [{}, null] gives an attemptCount of 2 but one entry in attempts().
    m_attemptCount = list.size();
    for (const QJsonValue &element : list) {
        if (element.isObject())
            m_attempts.append(attemptRecord(element.toObject()));
    }
}

TaskRecord TaskRecord::fromResponse(const QJsonObject &response)
{
    const QJsonValue task = response.value(QStringLiteral("task"));
    if (!task.isObject())
        throw malformedResponse();
    return TaskRecord(task.toObject());
}

// Tolerates only a missing or non-object task. An object with malformed extraction_attempts still
// throws from the constructor.
std::optional<TaskRecord> TaskRecord::fromOptionalMember(const QJsonObject &response)
{
    const QJsonValue task = response.value(QStringLiteral("task"));
    if (!task.isObject())
        return std::nullopt;
    return TaskRecord(task.toObject());
}

// fid uses jsonText where name uses memberText, so fid has no separate absent state.
FileEntry::FileEntry(const QJsonObject &file)
    : m_json(file), m_fid(jsonText(file.value(QStringLiteral("fid")))),
      m_name(memberText(file, QStringLiteral("name")))
{
    const QJsonValue size = file.value(QStringLiteral("size"));
    // Both forms are set together or not at all. A numeric string such as "1024" sets neither, and
    // for large integers only m_sizeBytes is sure to be exact.
    if (size.isDouble()) {
        m_size = size.toDouble();
        m_sizeBytes = truncatedBytes(size);
    }
}

QList<FileEntry> FileEntry::listFromResponse(const QJsonObject &response)
{
    const QJsonValue files = response.value(QStringLiteral("files"));
    if (!files.isArray())
        throw malformedResponse();
    QList<FileEntry> entries;
    for (const QJsonValue &entry : files.toArray()) {
        // One bad element fails the whole list, unlike attempts and history items, which are
        // skipped; an empty array is a valid empty list.
        if (!entry.isObject())
            throw malformedResponse();
        entries.append(FileEntry(entry.toObject()));
    }
    return entries;
}

// The failure comes only when the bytes are asked for, so a file without a usable size can still
// be parsed and listed.
qint64 FileEntry::sizeBytes() const
{
    if (!m_sizeBytes)
        throw malformedResponse();
    return *m_sizeBytes;
}

HistoryValue::HistoryValue(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return;
    m_text = jsonText(value);
    // true, an array or an object keeps its text, but m_scalar stays Undefined, the mark by which
    // scalar() and scalarText() tell that there is nothing to pass on.
    if (value.isString() || value.isDouble())
        m_scalar = value;
}

// A missing member arrives as Undefined, which HistoryValue treats like null, so no type check is
// needed here.
HistoryEntry::HistoryEntry(const QJsonObject &item)
    : m_json(item), m_tid(item.value(QStringLiteral("tid"))), m_link(item.value(QStringLiteral("link"))),
      m_status(item.value(QStringLiteral("status"))), m_fileCount(item.value(QStringLiteral("file_count"))),
      m_lineName(item.value(QStringLiteral("extraction_line")))
{
}

QList<HistoryEntry> HistoryEntry::listFromResponse(const QJsonObject &response)
{
    const QJsonValue items = response.value(QStringLiteral("items"));
    if (items.isUndefined() || items.isNull())
        return {};
    if (!items.isArray())
        throw malformedResponse();
    QList<HistoryEntry> entries;
    for (const QJsonValue &item : items.toArray()) {
        // Skipped elements leave no gap, so an entry's index may differ from its place in items.
        if (item.isObject())
            entries.append(HistoryEntry(item.toObject()));
    }
    return entries;
}

CardInfo::CardInfo(const QJsonObject &card)
    : m_json(card), m_quotaRemain(memberText(card, QStringLiteral("quota_remain")))
{
    const QJsonValue expireAt = card.value(QStringLiteral("expire_at"));
    // A date sent as a string is not converted and leaves m_expireAt unset.
    if (expireAt.isDouble())
        m_expireAt = expireAt.toDouble();
}

CardInfo CardInfo::fromResponse(const QJsonObject &response)
{
    // Builds on the optional form, so both share one test of what counts as a card and differ only
    // in how they report its absence.
    if (std::optional<CardInfo> card = fromOptionalMember(response))
        return *card;
    throw malformedResponse();
}

std::optional<CardInfo> CardInfo::fromOptionalMember(const QJsonObject &response)
{
    const QJsonValue card = response.value(QStringLiteral("card"));
    if (!card.isObject())
        return std::nullopt;
    return CardInfo(card.toObject());
}

} // namespace quarlo
