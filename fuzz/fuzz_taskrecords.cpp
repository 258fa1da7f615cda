// The readers of task objects, responses and file entries on arbitrary JSON objects.
#include "api/taskrecords.h"
#include "errors.h"
#include "fuzzcheck.h"

#include <QJsonDocument>
#include <cmath>
#include <limits>

using namespace quarlo;

namespace {

const QString malformed = QStringLiteral("服务响应格式无效");

template <typename Read> bool fails(Read read)
{
    try {
        read();
        return false;
    } catch (const ApiFailure &failure) {
        FUZZ_CHECK(failure.message == malformed);
        return true;
    }
}

void checkTask(const QJsonObject &task)
{
    const QJsonValue status = task.value(QStringLiteral("status"));
    const TaskStatusClass statusClass = taskStatusClass(task);
    const QString word = status.isString() ? status.toString() : QString();
    FUZZ_CHECK((statusClass == TaskStatusClass::ready) == (status.isString() && word == u"ready"));
    const bool stopWord =
        status.isString() && (word == u"submitted" || word == u"failed" || word == u"cancelled" ||
                              word == u"expired" || word == u"interrupted");
    FUZZ_CHECK((statusClass == TaskStatusClass::stop) == stopWord);
    FUZZ_CHECK(isStopStatus(word) == stopWord || !status.isString());

    const QJsonValue tid = task.value(QStringLiteral("tid"));
    const std::optional<QString> tidText = taskTid(task);
    FUZZ_CHECK(tidText.has_value() == !(tid.isUndefined() || tid.isNull()));
    if (tid.isString()) {
        FUZZ_CHECK(tidText == tid.toString());
        FUZZ_CHECK(taskTidMatches(task, tid.toString()));
    } else if (tidText) {
        // A tid of another type never matches, not even its own text form.
        FUZZ_CHECK(!taskTidMatches(task, *tidText));
    }

    const QJsonValue attempts = task.value(QStringLiteral("extraction_attempts"));
    const bool attemptsValid = attempts.isUndefined() || attempts.isNull() || attempts.isArray();
    FUZZ_CHECK(fails([&] { extractionAttempts(task); }) == !attemptsValid);
    if (attemptsValid) {
        FUZZ_CHECK(extractionAttempts(task) == (attempts.isArray() ? attempts.toArray() : QJsonArray()));
        FUZZ_CHECK(attemptCount(task) == extractionAttempts(task).size());
    }
}

void checkFile(const QJsonObject &file)
{
    const QJsonValue fid = file.value(QStringLiteral("fid"));
    if (fid.isString())
        FUZZ_CHECK(fileFid(file) == fid.toString());
    const QJsonValue name = file.value(QStringLiteral("name"));
    FUZZ_CHECK(fileName(file).has_value() == !(name.isUndefined() || name.isNull()));

    const QJsonValue size = file.value(QStringLiteral("size"));
    FUZZ_CHECK(fails([&] { fileSize(file); }) == !size.isDouble());
    FUZZ_CHECK(fails([&] { fileSizeBytes(file); }) == !size.isDouble());
    if (!size.isDouble())
        return;
    const double value = fileSize(file);
    const qint64 bytes = fileSizeBytes(file);
    if (std::isnan(value))
        return;
    // Integers that the parser kept exact stay exact; anything else is truncated toward zero and
    // saturated at the ends of the 64-bit range.
    const QVariant exact = size.toVariant();
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (exact.typeId() == QMetaType::LongLong)
        FUZZ_CHECK(bytes == exact.toLongLong());
    else if (value >= limit)
        FUZZ_CHECK(bytes == std::numeric_limits<qint64>::max());
    else if (value <= -limit)
        FUZZ_CHECK(bytes == std::numeric_limits<qint64>::min());
    else
        FUZZ_CHECK(static_cast<double>(bytes) == std::trunc(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QJsonDocument document = QJsonDocument::fromJson(input);
    if (!document.isObject())
        return 0;
    const QJsonObject response = document.object();

    // The object read as a task, as a file entry, and as a response holding either.
    checkTask(response);
    checkFile(response);

    const QJsonValue task = response.value(QStringLiteral("task"));
    FUZZ_CHECK(fails([&] { responseTask(response); }) == !task.isObject());
    if (task.isObject()) {
        FUZZ_CHECK(responseTask(response) == task.toObject());
        checkTask(responseTask(response));
    }

    const QJsonValue files = response.value(QStringLiteral("files"));
    const QJsonArray entries = files.toArray();
    const bool filesValid =
        files.isArray() &&
        std::all_of(entries.begin(), entries.end(), [](const QJsonValue &entry) { return entry.isObject(); });
    FUZZ_CHECK(fails([&] { responseFiles(response); }) == !filesValid);
    if (filesValid) {
        const QJsonArray listed = responseFiles(response);
        FUZZ_CHECK(listed == entries);
        for (const QJsonValue &entry : listed)
            checkFile(entry.toObject());
    }
    return 0;
}
