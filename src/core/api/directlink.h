#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace quarlo {

struct NetworkSettings;

// A checked direct-download address on the netdisk storage domain and the user agent to send.
struct DirectLink {
    QUrl url;          // has passed isBaiduDownload
    QString userAgent; // passes isSafeUserAgent
};

// A download address as the service or a redirect gives it: parsed strictly (an absolute address,
// or a reference that a redirect resolves against the current address). Invalid when the text is
// not a well-formed reference; one rule for the direct link and for every redirect.
QUrl parseDownloadReference(const QString &text);
QUrl parseDownloadReferenceHeader(QByteArrayView headerValue);

// True when a user agent may be sent: at most 256 UTF-16 units, without control characters (the
// C0 controls apart from tab, and DEL), so that it can never split or end a header line.
bool isSafeUserAgent(const QString &userAgent);

// True when url may be fetched: https, no user information, the storage port, and a host that
// is the storage domain or a sub-domain of it. Path, query and fragment are not looked at.
bool isBaiduDownload(const QUrl &url, const NetworkSettings &settings);

// The checked link of a `download` answer: its `url` must pass isBaiduDownload, else
// ApiFailure("服务未返回有效的百度 HTTPS 直链"); `required_headers`.`User-Agent` (when present and
// not null) must pass isSafeUserAgent, else ApiFailure("下载请求头无效"); without one the share
// host is the user agent.
DirectLink directLinkFrom(const QJsonObject &response, const NetworkSettings &settings);

} // namespace quarlo
