/*
 * Builds each shared Chinese text afresh on every call, either as a fixed literal or with a
 * reason, folder, count or card value joined to it. No state is kept, so the functions can be
 * called in any order. Where a card value is missing, the quota text shows a dash and the expiry
 * text is empty.
 */
#include "text/messages.h"

#include "api/taskrecords.h"

#include <QDateTime>
#include <cmath>

namespace quarlo::messages {

QString enterCardCode()
{
    return QStringLiteral("请输入卡密");
}

QString malformedResponse()
{
    return QStringLiteral("服务响应格式无效");
}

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

QString handoffStarted(qsizetype fileCount)
{
    return QStringLiteral("已接收网页任务，开始下载 ") + QString::number(fileCount) +
           QStringLiteral(" 个文件");
}

QString pastTaskStarted(qsizetype fileCount)
{
    return QStringLiteral("已打开历史任务，继续下载 ") + QString::number(fileCount) +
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

QString cardQuota(const CardInfo &card)
{
    return QStringLiteral("剩余 ") + card.quotaRemain().value_or(QStringLiteral("-")) +
           QStringLiteral(" 次 · 单次解析上限以卡密为准");
}

QString cardExpiry(const CardInfo &card)
{
    if (!card.expireAt())
        return {};
    // The range of dates that clocks (and the web site's scripts) can represent: ±10^8 days.
    constexpr double limit = 8.64e15;
    // Drops any fraction of a millisecond, toward zero: 1500.9 becomes 1500.
    const double milliseconds = std::trunc(*card.expireAt());
    // Written as a negated <= so that NaN, which fails every comparison, is turned away too. This
    // must precede the cast below, since converting a double outside qint64's range is undefined.
    if (!(std::fabs(milliseconds) <= limit))
        return {};
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), Qt::LocalTime);
    if (!moment.isValid())
        return {};
    return QStringLiteral("到期：") + moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace quarlo::messages
