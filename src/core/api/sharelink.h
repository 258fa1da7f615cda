#pragma once

#include <QString>

namespace quarlo {

struct NetworkSettings;

// What parseShare found in pasted share text.
struct ShareLink {
    QString link; // exactly the matched share address
    QString code; // the four characters after an extraction-code keyword, or empty
};

// Finds the first share address (http or https, on settings.shareHost, path /s/<id>) anywhere in
// text, and the first extraction code anywhere in the whole text. Fails with
// ApiFailure("请粘贴百度网盘分享链接") when there is no address.
ShareLink parseShare(const QString &text, const NetworkSettings &settings);

// The code to send for a share: the one in linkText wins over the code field; an empty result
// means the share has none. Fails like parseShare, or with ApiFailure("提取码需为4位字母或数字").
QString selectExtractionCode(const QString &linkText, const QString &codeText,
                             const NetworkSettings &settings);

} // namespace quarlo
