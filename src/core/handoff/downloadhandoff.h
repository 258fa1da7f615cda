#pragma once

#include "quarlo_core_export.h"

#include <QString>
#include <QUrl>
#include <optional>

namespace quarlo {

// A finished extraction task that the service's web site hands to the program with a
// quarlodl:// link: the task number and, optionally, the one file of it that is meant.
class QUARLO_CORE_EXPORT DownloadHandoff
{
public:
    // Accepts exactly quarlodl://download?tid=<number>[&fid=<number>] (members in either order)
    // and throws FormatException with "无效的下载器任务链接" or "下载任务编号无效" otherwise.
    static DownloadHandoff parse(const QUrl &link);

    QString tid() const { return m_tid; }
    std::optional<QString> fid() const { return m_fid; } // none: every file of the task

    bool operator==(const DownloadHandoff &) const = default;

private:
    DownloadHandoff(QString tid, std::optional<QString> fid) : m_tid(std::move(tid)), m_fid(std::move(fid)) {}

    QString m_tid;
    std::optional<QString> m_fid;
};

} // namespace quarlo
