// The path a download is saved under, made from a file entry of the service: whatever the service
// names a file, the download lands in its own folder inside the save folder, under one name that
// shows as what it is and that the file system can create with ".part" appended.
//
// Input: byte 0 holds flags, byte 1 the length of the tid's bytes, byte 2 that of the fid's; the
// rest is the name. Each text is read by fuzz::textFrom (UTF-8, or raw UTF-16 units with lone
// surrogates). Flags 1 and 2 choose the name's JSON type (string, number, absent, null), flag 4
// gives the fid as a number.
#include "download/jobs/downloadjob.h"
#include "download/jobs/savelayout.h"
#include "fuzzcheck.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>

using namespace quarlo;

namespace {

// Written out here, apart from the code under test: the C0 and C1 controls, DEL, the direction
// controls and the invisible characters. ZWNJ and ZWJ are allowed.
bool isForbidden(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF || QStringView(u"<>:\"/\\|?*").contains(QChar(c));
}

qsizetype utf8Length(const QString &text)
{
    // A lone surrogate is written as U+FFFD, three bytes, as QString::toUtf8 does.
    return text.toUtf8().size();
}

void checkName(const QString &name)
{
    FUZZ_CHECK(!name.isEmpty() && name.size() <= 150);
    FUZZ_CHECK(name != u"." && name != u"..");
    for (const QChar c : name)
        FUZZ_CHECK(!isForbidden(c.unicode()));
#ifndef Q_OS_WIN
    FUZZ_CHECK(utf8Length(name + QStringLiteral(".part")) <= 255);
#endif
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\.|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    FUZZ_CHECK(!device.match(name).hasMatch());
    // Nothing that white space trimming would remove is left at the start.
    const char16_t first = name.at(0).unicode();
    FUZZ_CHECK(first != u' ' && first != 0xA0 && first != 0x3000 && !(first >= 0x2000 && first <= 0x200A));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    const QByteArray rest(reinterpret_cast<const char *>(data + 3), static_cast<qsizetype>(size - 3));
    const qsizetype tidBytes = std::min<qsizetype>(data[1], rest.size());
    const qsizetype fidBytes = std::min<qsizetype>(data[2], rest.size() - tidBytes);
    const QString tid = fuzz::textFrom(rest.first(tidBytes));
    const QString fid = fuzz::textFrom(rest.sliced(tidBytes, fidBytes));
    const QString nameText = fuzz::textFrom(rest.sliced(tidBytes + fidBytes));

    QJsonObject entry{{QStringLiteral("size"), 1}};
    if (flags & 4)
        entry.insert(QStringLiteral("fid"), double(tidBytes * 256 + fidBytes) / 7);
    else
        entry.insert(QStringLiteral("fid"), fid);
    switch (flags & 3) {
    case 0:
        entry.insert(QStringLiteral("name"), nameText);
        break;
    case 1:
        entry.insert(QStringLiteral("name"), double(rest.size()) * -1.5e300);
        break;
    case 2:
        break;
    case 3:
        entry.insert(QStringLiteral("name"), QJsonValue::Null);
        break;
    }

    const QString saveFolder = QDir::toNativeSeparators(QStringLiteral("/home/user/Quarlo下载"));
    const auto job = downloadJobFor(saveFolder, tid, entry);
    const QChar separator = QDir::separator();

    // <save folder>/<job folder>/<name>, and the temporary file beside it.
    const QString prefix = saveFolder + separator;
    FUZZ_CHECK(job->targetFile.startsWith(prefix));
    const QString inside = job->targetFile.sliced(prefix.size());
    const qsizetype cut = inside.indexOf(separator);
    FUZZ_CHECK(cut > 0);
    const QString folder = inside.first(cut);
    const QString name = inside.sliced(cut + 1);
    FUZZ_CHECK(job->name == name);
    FUZZ_CHECK(job->partFile == job->targetFile + QStringLiteral(".part"));
    FUZZ_CHECK(job->tid == tid);

    // The job folder: "<tid>-<fid>" with every unit but [A-Za-z0-9_-] replaced, so never "..".
    FUZZ_CHECK(folder.size() == tid.size() + 1 + job->fid.size());
    for (const QChar c : folder) {
        const char16_t u = c.unicode();
        FUZZ_CHECK((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
                   u == u'_' || u == u'-');
    }
    checkName(name);

    // Cleaning the path changes nothing: no component leads out of the save folder.
    FUZZ_CHECK(QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(job->targetFile))) ==
               job->targetFile);
    FUZZ_CHECK(job->targetFile.count(separator) == saveFolder.count(separator) + 2);
    return 0;
}
