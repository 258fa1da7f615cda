/*
 * Builds the Chinese texts shown to the user, joining in a reason, folder or count where a message
 * carries one.
 */
#include "text/messages.h"

namespace quarlo::messages {

QString enterCardCode()
{
    return QStringLiteral("请输入卡密");
}

QString malformedResponse()
{
    return QStringLiteral("服务响应格式无效");
}

// The reason is appended unchanged; visibleText() is not applied here.
QString pollFailed(const QString &reason)
{
    return QStringLiteral("查询任务失败：") + reason;
}

QString taskNotDownloadable()
{
    return QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成");
}

QString noSuchFile()
{
    return QStringLiteral("该卡密下未找到指定文件");
}

// A count of 3 gives "开始下载 3 个文件" at the end; zero has no wording of its own.
QString handoffStarted(qsizetype fileCount)
{
    return QStringLiteral("已接收网页任务，开始下载 ") + QString::number(fileCount) +
           QStringLiteral(" 个文件");
}

QString contactMerchant()
{
    return QStringLiteral("如遇问题，请联系闲鱼商家，进行反馈。");
}

QString saveFolderUnavailable(const QString &reason)
{
    return QStringLiteral("无法获取保存目录：") + reason;
}

QString savedTo(const QString &folder)
{
    return QStringLiteral("保存到：") + folder;
}

QString noHistory()
{
    return QStringLiteral("暂无提取记录");
}

} // namespace quarlo::messages
