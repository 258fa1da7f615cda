// DownloadHandoff::parse on arbitrary text made into a link, as the link channel would deliver it.
#include "errors.h"
#include "fuzzcheck.h"
#include "handoff/downloadhandoff.h"

#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

using namespace quarlo;

namespace {

const QString invalidLink = QStringLiteral("无效的下载器任务链接");
const QString invalidNumber = QStringLiteral("下载任务编号无效");

bool isNumber(const QString &text)
{
    return !text.isEmpty() && text.size() <= 80 && std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
               u == u'_' || u == u'-';
    });
}

std::optional<DownloadHandoff> parsed(const QUrl &link, QString *message)
{
    try {
        return DownloadHandoff::parse(link);
    } catch (const FormatException &failure) {
        *message = failure.message;
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = fuzz::textFrom(input);
    // The first byte also picks the parsing mode, so that strict parsing is covered as well.
    const bool strict = !input.isEmpty() && (static_cast<unsigned char>(input.at(0)) & 2) != 0;
    const QUrl link(text, strict ? QUrl::StrictMode : QUrl::TolerantMode);

    QString message;
    const std::optional<DownloadHandoff> handoff = parsed(link, &message);
    if (!handoff) {
        FUZZ_CHECK(message == invalidLink || message == invalidNumber);
        return 0;
    }

    // What an accepted link promises.
    FUZZ_CHECK(isNumber(handoff->tid()));
    FUZZ_CHECK(!handoff->fid() || isNumber(*handoff->fid()));
    FUZZ_CHECK(link.scheme() == u"quarlodl" && link.host() == u"download");
    FUZZ_CHECK(link.port() == -1 && link.userInfo().isEmpty() && link.path().isEmpty());
    FUZZ_CHECK(link.fragment().isEmpty());
    FUZZ_CHECK(link.toString(QUrl::FullyEncoded).size() <= 512);

    // Qt's own reading of the query agrees on the members ("a&&b" holds an empty one, no name).
    const QUrlQuery query(link);
    const QList<std::pair<QString, QString>> members = query.queryItems(QUrl::FullyDecoded);
    FUZZ_CHECK(std::all_of(members.begin(), members.end(), [](const auto &member) {
        return member.first == u"tid" || member.first == u"fid" ||
               (member.first.isEmpty() && member.second.isEmpty());
    }));

    // The link survives travelling as text: the running instance receives it as a string.
    QString again;
    const std::optional<DownloadHandoff> reparsed = parsed(QUrl(link.toString(QUrl::FullyEncoded)), &again);
    FUZZ_CHECK(reparsed == handoff);

    // The canonical form of the hand-off names the same task and file.
    QString canonical = QStringLiteral("quarlodl://download?tid=") + handoff->tid();
    if (handoff->fid())
        canonical += QStringLiteral("&fid=") + *handoff->fid();
    FUZZ_CHECK(parsed(QUrl(canonical, QUrl::StrictMode), &again) == handoff);
    return 0;
}
