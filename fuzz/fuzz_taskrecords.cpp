// The readers of task objects, responses and file entries on arbitrary JSON objects.
#include "api/taskrecords.h"
#include "errors.h"
#include "fuzzcheck.h"

#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <limits>

using namespace quarlo;

namespace {

// The readers must reject bad input with exactly this message. fails() compares the whole text, so
// a new wording in the readers has to be repeated here.
const QString malformed = QStringLiteral("服务响应格式无效");

// Tells whether read threw an ApiFailure, and checks its message on the way. Other exception types
// are not caught, so they leave the fuzz entry point and end the run as a crash.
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

// Works out from the raw JSON what TaskRecord should answer and compares the two. The expectations
// are spelled out here again, so a new status word has to be added in both places.
void checkTask(const QJsonObject &task)
{
    const QJsonValue attempts = task.value(QStringLiteral("extraction_attempts"));
    // A missing or null list counts as no attempts; a string, number, bool or object makes the
    // whole task invalid.
    const bool attemptsValid = attempts.isUndefined() || attempts.isNull() || attempts.isArray();
    FUZZ_CHECK(fails([&] { TaskRecord{task}; }) == !attemptsValid);
    if (!attemptsValid)
        return;
    const TaskRecord record(task);

    const QJsonValue status = task.value(QStringLiteral("status"));
    const QString word = status.isString() ? status.toString() : QString();
    FUZZ_CHECK((record.status() == TaskStatus::ready) == (status.isString() && word == u"ready"));
    const bool stopWord =
        status.isString() && (word == u"submitted" || word == u"failed" || word == u"cancelled" ||
                              word == u"expired" || word == u"interrupted");
    FUZZ_CHECK((record.statusClass() == TaskStatusClass::stop) == stopWord);
    // Eight words are known: the five stop words, ready, pending and importing. Anything else,
    // such as "Ready" or the number 5, must read as unknown.
    FUZZ_CHECK(
        (record.status() == TaskStatus::unknown) ==
        !(status.isString() && (stopWord || word == u"ready" || word == u"pending" || word == u"importing")));

    const QJsonValue tid = task.value(QStringLiteral("tid"));
    // A tid of any type but null counts as present: the number 5 must give a value, although
    // hasTid() may not match it.
    FUZZ_CHECK(record.tid().has_value() == !(tid.isUndefined() || tid.isNull()));
    if (tid.isString()) {
        FUZZ_CHECK(record.tid() == tid.toString());
        FUZZ_CHECK(record.hasTid(tid.toString()));
    } else if (record.tid()) {
        // A tid of another type never matches, not even its own text form.
        FUZZ_CHECK(!record.hasTid(*record.tid()));
    }

    // toArray() gives an empty array for a missing or null list, so the expected count is then 0.
    // For [{}, 1, null] attemptCount() must be 3 and attempts() must hold 1.
    const QJsonArray list = attempts.toArray();
    FUZZ_CHECK(record.attemptCount() == list.size());
    FUZZ_CHECK(record.attempts().size() ==
               std::count_if(list.begin(), list.end(),
                             [](const QJsonValue &element) { return element.isObject(); }));
}

void checkFile(const QJsonObject &object)
{
    const FileEntry file(object);
    const QJsonValue fid = object.value(QStringLiteral("fid"));
    if (fid.isString())
        FUZZ_CHECK(file.fid() == fid.toString());
    const QJsonValue name = object.value(QStringLiteral("name"));
    FUZZ_CHECK(file.name().has_value() == !(name.isUndefined() || name.isNull()));

    const QJsonValue size = object.value(QStringLiteral("size"));
    // Only a JSON number is a size. The string "12" gives no size, and sizeBytes() must then throw
    // instead of returning 0.
    FUZZ_CHECK(file.size().has_value() == size.isDouble());
    FUZZ_CHECK(fails([&] { file.sizeBytes(); }) == !size.isDouble());
    if (!size.isDouble())
        return;
    const double value = *file.size();
    const qint64 bytes = file.sizeBytes();
    // NaN compares unequal to everything, so the last check below could never hold for it.
    if (std::isnan(value))
        return;
    // Integers that the parser kept exact stay exact; anything else is truncated toward zero and
    // saturated at the ends of the 64-bit range.
    const QVariant exact = size.toVariant();
    // The largest qint64 has no exact double and would round up to 2^63, so the bound is 2^63
    // itself, compared with >=. Thus 1e19 must give the maximum, and -1.9 must give -1.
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
    // Input that doesn't parse gives a null document, which is no object either, so it ends here
    // along with top-level arrays.
    if (!document.isObject())
        return 0;
    const QJsonObject response = document.object();

    // The object read as a task, as a file entry, and as a response holding either.
    checkTask(response);
    checkFile(response);

    const QJsonValue task = response.value(QStringLiteral("task"));
    if (!task.isObject())
        FUZZ_CHECK(fails([&] { TaskRecord::fromResponse(response); }));
    else
        checkTask(task.toObject());

    const QJsonValue files = response.value(QStringLiteral("files"));
    const QJsonArray entries = files.toArray();
    // isArray() has to be asked first: toArray() turns any other value into an empty array, for
    // which all_of is true. A real empty array is valid and gives an empty list.
    const bool filesValid =
        files.isArray() &&
        std::all_of(entries.begin(), entries.end(), [](const QJsonValue &entry) { return entry.isObject(); });
    FUZZ_CHECK(fails([&] { FileEntry::listFromResponse(response); }) == !filesValid);
    if (filesValid) {
        const QList<FileEntry> listed = FileEntry::listFromResponse(response);
        // One bad entry fails the whole list, so an accepted list must keep every entry, in its
        // order.
        FUZZ_CHECK(listed.size() == entries.size());
        for (qsizetype i = 0; i < listed.size(); ++i)
            FUZZ_CHECK(listed.at(i).json() == entries.at(i).toObject());
        for (const QJsonValue &entry : entries)
            checkFile(entry.toObject());
    }
    return 0;
}
