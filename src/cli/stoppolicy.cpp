/*
 * Keeps the first stop request and words what a stopped run reports. A request is only recorded;
 * waiting code learns of it through the signal or by calling check, which throws.
 */
#include "stoppolicy.h"

#include "shellquote.h"
#include "text/visibletext.h"

namespace quarlo::cli {

bool StopPolicy::request(int exitCode, bool everyFileSaved)
{
    // Later requests change nothing: request(130, false) followed by request(143, true) leaves 130
    // and false.
    if (m_requested)
        return false;
    m_requested = true;
    m_exitCode = exitCode;
    m_everyFileSaved = everyFileSaved;
    return true;
}

void StopPolicy::check() const
{
    if (m_requested)
        throw Interrupted();
}

StopReport stopReport(bool paused, bool taskReady, std::optional<QString> resume)
{
    // Without a resume command taskReady has no effect; only paused chooses the text.
    if (!resume) {
        return {paused ? QStringLiteral("已中断：下载已暂停，临时文件已保留，再次运行同一命令即可继续")
                       : QStringLiteral("已中断"),
                std::nullopt};
    }
    // Running get again would extract, and charge the card, once more.
    QString message =
        paused ? QStringLiteral("已中断：下载已暂停，临时文件已保留，运行以下命令即可继续：")
        : taskReady
            ? QStringLiteral("已中断：提取已完成，运行以下命令即可下载，无需再次提取：")
            : QStringLiteral("已中断：任务仍在服务端提取，提取完成后运行以下命令即可下载，无需再次提取：");
    return {std::move(message), std::move(resume)};
}

QString resumeCommand(const QString &tid, const QStringList &fids, const QString &folder)
{
    // On POSIX, tid 7, fid 3 and folder /tmp/my dl give: quarlo-cli download 7 3 -o '/tmp/my dl'.
    QStringList words{QStringLiteral("quarlo-cli"), QStringLiteral("download"), visibleText(tid)};
    for (const QString &fid : fids)
        words.append(visibleText(fid));
    words << QStringLiteral("-o") << visibleText(folder);
    return shellCommand(words, nativeShell());
}

} // namespace quarlo::cli
