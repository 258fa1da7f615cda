#include "jobtexts.h"

namespace quarlo {

QString phaseText(DownloadPhase phase)
{
    switch (phase) {
    case DownloadPhase::resolving:
        return QStringLiteral("正在获取百度直链…");
    case DownloadPhase::connecting:
        return QStringLiteral("正在连接百度下载服务器…");
    case DownloadPhase::transferring:
        return QStringLiteral("百度直连下载中");
    }
    // A value without a case above gives an empty text; with no default label, compilers can warn
    // about a missing enumerator.
    return {};
}

QString stateText(DownloadState state, DownloadPhase phase)
{
    switch (state) {
    case DownloadState::waiting:
        return QStringLiteral("等待下载");
    case DownloadState::downloading:
        return phaseText(phase);
    case DownloadState::paused:
        return QStringLiteral("已暂停");
    case DownloadState::failed:
        return QStringLiteral("失败");
    case DownloadState::done:
        return QStringLiteral("已保存到本机");
    case DownloadState::cancelled:
        return QStringLiteral("已取消");
    }
    return {};
}

QString foundSavedText()
{
    return QStringLiteral("已有完整文件，未重新下载");
}

} // namespace quarlo
