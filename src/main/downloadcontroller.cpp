#include "main/downloadcontroller.h"

#include "download/jobs/downloadjob.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "errors.h"
#include "main/actiongate.h"
#include "main/filelistmodel.h"
#include "main/joblistmodel.h"
#include "session/servicesession.h"
#include "text/messages.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>

using namespace quarlo;

DownloadController::DownloadController(ActionGate &gate, FileListModel &files,
                                       std::function<QString()> documentsFolder,
                                       std::function<bool(const QString &folder)> openFolder, QObject *parent)
    : QObject(parent), m_gate(gate), m_files(files), m_documentsFolder(std::move(documentsFolder)),
      m_openFolder(std::move(openFolder)), m_jobs(new JobListModel(this))
{
}

void DownloadController::setSession(ServiceSession *session)
{
    m_session = session;
    m_queue = session ? session->queue() : nullptr;
    if (m_queue) {
        m_queue->setRateLimit(m_rateLimit);
        m_queue->setConnections(m_connections);
    }
    m_jobs->setQueue(m_queue);
}

void DownloadController::setRateLimit(qint64 bytesPerSecond)
{
    bytesPerSecond = std::max<qint64>(bytesPerSecond, 0);
    if (bytesPerSecond == m_rateLimit)
        return;
    m_rateLimit = bytesPerSecond;
    if (m_queue)
        m_queue->setRateLimit(m_rateLimit);
    Q_EMIT rateLimitChanged();
}

void DownloadController::setConnections(int connections)
{
    connections = std::clamp(connections, 1, DownloadQueue::maxConnections);
    if (connections == m_connections)
        return;
    m_connections = connections;
    if (m_queue)
        m_queue->setConnections(m_connections);
    Q_EMIT connectionsChanged();
}

int DownloadController::maxConnections()
{
    return DownloadQueue::maxConnections;
}

void DownloadController::lookUpSaveDirectory()
{
    // Answered on the event loop, after the first build, as an asynchronous platform lookup.
    QTimer::singleShot(0, this, [this] {
        // The page may have gone between the scheduling and this call.
        if (!m_gate.mounted())
            return;
        // saveDirectoryKnown follows a successful lookup only; a failure sets the flag first, so
        // that saveLine already gives the new text when saveDirectoryChanged is handled.
        try {
            setSaveDirectory(defaultSaveFolder(m_documentsFolder()));
            Q_EMIT saveDirectoryKnown();
        } catch (...) {
            // The notice goes with the next action; the save line keeps asking for a folder.
            m_saveDirectoryUnavailable = true;
            Q_EMIT saveDirectoryChanged();
            m_gate.setNotice(messages::saveFolderUnavailable(currentErrorText()));
        }
    });
}

void DownloadController::release()
{
    if (m_directoryAnswered)
        m_directoryAnswered->complete();
}

QUrl DownloadController::saveDirectoryUrl() const
{
    return m_saveDirectory.isEmpty() ? QUrl()
                                     : QUrl::fromLocalFile(QDir::fromNativeSeparators(m_saveDirectory));
}

QString DownloadController::saveLine() const
{
    // Tested before the flag, so a folder chosen by hand is shown even after a failed lookup.
    if (!m_saveDirectory.isEmpty())
        return messages::savedTo(m_saveDirectory);
    return messages::savedTo(m_saveDirectoryUnavailable ? QStringLiteral("未找到文档目录，请点“选择保存目录”")
                                                        : QStringLiteral("正在准备…"));
}

void DownloadController::setSaveDirectory(const QString &folder)
{
    if (m_saveDirectory == folder)
        return;
    m_saveDirectory = folder;
    Q_EMIT saveDirectoryChanged();
}

void DownloadController::chooseDirectory()
{
    m_gate.run([this] { return chooseDirectoryBody(); });
}

QCoro::Task<> DownloadController::chooseDirectoryBody()
{
    QPointer<DownloadController> self(this);
    // Cleared so that a cancelled picker cannot bring back the folder of an earlier choice. The
    // completion must exist before the signal goes out, because an answer given while none is
    // waiting is dropped.
    m_chosenDirectory.reset();
    m_directoryAnswered.emplace();
    // The wait uses a copy, since the member may be destroyed with the controller meanwhile.
    const Completion answered = *m_directoryAnswered;
    Q_EMIT directoryPickerRequested();
    co_await answered.wait();
    if (!self || !m_gate.mounted())
        co_return;
    m_directoryAnswered.reset();
    if (m_chosenDirectory && m_chosenDirectory->isLocalFile())
        setSaveDirectory(QDir::toNativeSeparators(m_chosenDirectory->toLocalFile()));
}

void DownloadController::directoryChosen(const QUrl &folder)
{
    if (!m_directoryAnswered)
        return;
    // Stored before completing, because chooseDirectoryBody reads it as soon as its wait ends.
    m_chosenDirectory = folder;
    m_directoryAnswered->complete();
}

void DownloadController::directoryChoiceCancelled()
{
    if (m_directoryAnswered)
        m_directoryAnswered->complete();
}

std::optional<QueuedFiles> DownloadController::enqueue(const QString &tid, const QList<FileEntry> &files)
{
    if (m_saveDirectory.isEmpty() || !m_session || !m_queue)
        return std::nullopt;
    QueuedFiles queued = m_session->queueFiles(m_saveDirectory, tid, files);
    // A button that adds nothing says why.
    for (const QueuedFile &file : std::as_const(queued.files)) {
        if (file.refusal == QueuedFile::Refusal::alreadyQueued)
            m_gate.setNotice(QStringLiteral("“") + file.name + QStringLiteral("”已在下载列表中"));
    }
    return queued;
}

void DownloadController::enqueueForButtons(const QString &tid, const QList<FileEntry> &files)
{
    // A press tells of itself: what an earlier one said is gone.
    if (!m_gate.busy())
        m_gate.setNotice(QString());
    const std::optional<QueuedFiles> queued = enqueue(tid, files);
    if (!queued)
        return;
    if (const QueuedFile *closed = queued->firstRefused(QueuedFile::Refusal::queueClosed))
        m_gate.setNotice(QStringLiteral("下载队列正在关闭，未添加“") + closed->name + QStringLiteral("”"));
}

void DownloadController::enqueueFile(int row)
{
    if (const FileEntry *entry = m_files.entryAt(row))
        enqueueForButtons(m_files.tid(), {*entry});
}

void DownloadController::enqueueAll()
{
    // Copies: the list may be replaced while the entries are handed over.
    enqueueForButtons(m_files.tid(), m_files.entries());
}

void DownloadController::enqueueChosen()
{
    const QList<FileEntry> chosen = m_files.chosenEntries();
    if (!chosen.isEmpty())
        enqueueForButtons(m_files.tid(), chosen);
}

void DownloadController::pauseJob(int row)
{
    // A row without a job gives null and the press has no effect; resumeJob and cancelJob work the
    // same way.
    if (DownloadJob *job = m_jobs->jobAt(row))
        m_queue->pause(*job);
}

void DownloadController::resumeJob(int row)
{
    if (DownloadJob *job = m_jobs->jobAt(row))
        m_queue->resume(*job);
}

void DownloadController::cancelJob(int row)
{
    if (DownloadJob *job = m_jobs->jobAt(row))
        m_queue->cancel(*job);
}

void DownloadController::openJobFolder(int row)
{
    const DownloadJob *job = m_jobs->jobAt(row);
    if (!job || job->state() != DownloadState::done)
        return;
    // The file name is dropped: /data/t1/a.zip opens /data/t1. The same text goes into the notice
    // when the folder cannot be shown, so the user can go there by hand.
    const QString folder = QDir::toNativeSeparators(QFileInfo(job->targetFile).absolutePath());
    if (!m_openFolder(folder))
        m_gate.setNotice(QStringLiteral("无法打开文件夹，请手动前往：") + folder);
}
