#include "taskrecords.h"

#include "errors.h"

#include <limits>

namespace quarlo {

namespace {

ApiFailure malformedResponse()
{
    return ApiFailure(QStringLiteral("服务响应格式无效"));
}

} // namespace

bool isStopStatus(const QString &status)
{
    return status == u"submitted" || status == u"failed" || status == u"cancelled" || status == u"expired" ||
           status == u"interrupted";
}

TaskStatusClass taskStatusClass(const QJsonObject &task)
{
    const QJsonValue status = task.value(QStringLiteral("status"));
    if (!status.isString())
        return TaskStatusClass::running;
    const QString word = status.toString();
    if (word == u"ready")
        return TaskStatusClass::ready;
    if (isStopStatus(word))
        return TaskStatusClass::stop;
    return TaskStatusClass::running;
}

std::optional<QString> taskTid(const QJsonObject &task)
{
    return memberText(task, QStringLiteral("tid"));
}

bool taskTidMatches(const QJsonObject &task, const QString &text)
{
    const QJsonValue tid = task.value(QStringLiteral("tid"));
    return tid.isString() && tid.toString() == text;
}

QJsonArray extractionAttempts(const QJsonObject &task)
{
    const QJsonValue attempts = task.value(QStringLiteral("extraction_attempts"));
    if (attempts.isUndefined() || attempts.isNull())
        return {};
    if (!attempts.isArray())
        throw malformedResponse();
    return attempts.toArray();
}

qsizetype attemptCount(const QJsonObject &task)
{
    return extractionAttempts(task).size();
}

QJsonObject responseTask(const QJsonObject &response)
{
    const QJsonValue task = response.value(QStringLiteral("task"));
    if (!task.isObject())
        throw malformedResponse();
    return task.toObject();
}

QJsonArray responseFiles(const QJsonObject &response)
{
    const QJsonValue files = response.value(QStringLiteral("files"));
    if (!files.isArray())
        throw malformedResponse();
    const QJsonArray entries = files.toArray();
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            throw malformedResponse();
    }
    return entries;
}

QString fileFid(const QJsonObject &file)
{
    return jsonText(file.value(QStringLiteral("fid")));
}

std::optional<QString> fileName(const QJsonObject &file)
{
    return memberText(file, QStringLiteral("name"));
}

double fileSize(const QJsonObject &file)
{
    const QJsonValue size = file.value(QStringLiteral("size"));
    if (!size.isDouble())
        throw malformedResponse();
    return size.toDouble();
}

qint64 fileSizeBytes(const QJsonObject &file)
{
    const double size = fileSize(file);
    const QVariant exact = file.value(QStringLiteral("size")).toVariant();
    if (exact.typeId() == QMetaType::LongLong)
        return exact.toLongLong();
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (size >= limit)
        return std::numeric_limits<qint64>::max();
    if (size <= -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(size); // truncates toward zero
}

} // namespace quarlo
