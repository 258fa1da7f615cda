// Handing files of a ready task to the download engine: one entry at a time from the result
// list, or a whole hand-off from the web site.
#include "api/jsontext.h"
#include "api/netdiskapi.h"
#include "api/taskrecords.h"
#include "download/downloadjob.h"
#include "download/downloadqueue.h"
#include "download/safefilename.h"
#include "errors.h"
#include "homepagestate.h"

#include <QDir>

using namespace quarlo;

namespace {

// One folder per task and file; only characters that are safe everywhere survive.
QString jobFolderName(const QString &tid, const QString &fid)
{
    QString name = tid + QLatin1Char('-') + fid;
    for (QChar &unit : name) {
        const char16_t c = unit.unicode();
        const bool safe = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                          c == u'_' || c == u'-';
        if (!safe)
            unit = QLatin1Char('_');
    }
    return name;
}

} // namespace

void HomePageState::enqueueFile(int index)
{
    if (index < 0 || index >= m_files.size())
        return;
    try {
        enqueue(m_files.at(index).toObject());
    } catch (...) {
        // The service always sends a usable size; a broken entry is simply not queued.
    }
}

void HomePageState::enqueueAll()
{
    try {
        for (const QJsonValue &file : std::as_const(m_files))
            enqueue(file.toObject());
    } catch (...) {
    }
}

void HomePageState::enqueue(const QJsonObject &file)
{
    if (m_saveDirectory.isEmpty() || !m_task || !m_queue)
        return;
    const QString tid = jsonText(m_task->value(QStringLiteral("tid")));
    const QString fid = fileFid(file);
    const QString name = localFileName(fileName(file).value_or(QStringLiteral("file")));
    const QString folder = m_saveDirectory + QDir::separator() + jobFolderName(tid, fid);
    const QString target = folder + QDir::separator() + name;
    const qint64 size = fileSizeBytes(file);
    const bool closing = m_queue->isClosed();
    if (!m_queue->add(
            std::make_unique<DownloadJob>(tid, fid, name, size, target + QStringLiteral(".part"), target))) {
        // A button that adds nothing says why.
        setNotice(closing ? QStringLiteral("下载队列正在关闭，未添加“") + name + QStringLiteral("”")
                          : QStringLiteral("“") + name + QStringLiteral("”已在下载列表中"));
    }
}

QCoro::Task<> HomePageState::consumeHandoff()
{
    if (!mounted() || m_busy || !m_card || m_saveDirectory.isEmpty() || !m_pendingHandoff)
        co_return;
    // Taken out before the first wait, so one hand-off is tried once.
    m_consumingHandoff = std::move(m_pendingHandoff);
    m_pendingHandoff.reset();
    co_await action([this] { return handoffBody(); });
}

QCoro::Task<> HomePageState::handoffBody()
{
    // A copy in this frame: GCC 12 mishandles coroutine parameters of class type passed on from
    // a lambda's captures, so the hand-off does not travel as a parameter.
    const DownloadHandoff handoff = *m_consumingHandoff;
    QPointer<HomePageState> self(this);
    // Built before the co_await: GCC 12 cannot keep a braced list of literals in a coroutine frame.
    const QString path =
        queryPath(QStringLiteral("extract/status"), {{QStringLiteral("tid"), handoff.tid()}});
    const QJsonObject answer = co_await m_api->call(path);
    if (!self || !mounted())
        co_return;
    const QJsonObject task = responseTask(answer);
    if (!taskTidMatches(task, handoff.tid()) ||
        task.value(QStringLiteral("status")) != QLatin1String("ready"))
        throw ApiFailure(QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));
    co_await applyTask(task);
    if (!self || !mounted())
        co_return;

    QList<QJsonObject> selected;
    for (const QJsonValue &entry : std::as_const(m_files)) {
        const QJsonObject file = entry.toObject();
        if (!handoff.fid() || fileFid(file) == *handoff.fid())
            selected.append(file);
    }
    if (selected.isEmpty())
        throw ApiFailure(QStringLiteral("该卡密下未找到指定文件"));
    for (const QJsonObject &file : std::as_const(selected))
        enqueue(file);
    setNotice(QStringLiteral("已接收网页任务，开始下载 ") + QString::number(selected.size()) +
              QStringLiteral(" 个文件"));
}
