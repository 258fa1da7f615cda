#pragma once

#include "async/completion.h"
#include "quarlo_app_export.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace quarlo {
class DownloadQueue;
class FileEntry;
class ServiceSession;
struct QueuedFiles;
} // namespace quarlo

class ActionGate;
class FileListModel;
class JobListModel;
Q_MOC_INCLUDE("main/joblistmodel.h")

// The downloads of the page: the save folder, the hand-over of listed files to the download
// queue, and the job list with its buttons.
class QUARLO_APP_EXPORT DownloadController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(QString saveDirectory READ saveDirectory NOTIFY saveDirectoryChanged)
    // The same folder as a file URL, where the folder picker opens; empty while none is known.
    Q_PROPERTY(QUrl saveDirectoryUrl READ saveDirectoryUrl NOTIFY saveDirectoryChanged)
    // "保存到：" and the folder, or that it is still being looked up.
    Q_PROPERTY(QString saveLine READ saveLine NOTIFY saveDirectoryChanged)
    // The Documents folder could not be found: the user has to choose a folder.
    Q_PROPERTY(bool saveDirectoryUnavailable READ saveDirectoryUnavailable NOTIFY saveDirectoryChanged)
    // Files can be queued: the save folder is known.
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY saveDirectoryChanged)
    Q_PROPERTY(JobListModel *jobs READ jobs CONSTANT)
    // The speed limit of all downloads together, in bytes per second; 0 for none (the default). It
    // applies at once to the running downloads and is not stored.
    Q_PROPERTY(qint64 rateLimit READ rateLimit WRITE setRateLimit NOTIFY rateLimitChanged)
    // How many connections each large file is fetched over at once, 1 (the default) to
    // maxConnections. Like the limit it goes to the queue at once (for the attempts that begin
    // from then on) and is not stored.
    Q_PROPERTY(int connections READ connections WRITE setConnections NOTIFY connectionsChanged)
    Q_PROPERTY(int maxConnections READ maxConnections CONSTANT)

public:
    // documentsFolder finds the user's Documents folder; it throws a quarlo::Failure when there is none.
    // openFolder shows a folder in the platform's file manager; false when the platform cannot.
    DownloadController(ActionGate &gate, FileListModel &files, std::function<QString()> documentsFolder,
                       std::function<bool(const QString &folder)> openFolder, QObject *parent = nullptr);

    // The session whose queue takes the files; none once the page has gone.
    void setSession(quarlo::ServiceSession *session);
    // Looks the default save folder up on the event loop; saveDirectoryKnown follows.
    void lookUpSaveDirectory();
    // The page goes away: a folder picker that is waited for counts as cancelled.
    void release();

    Q_INVOKABLE void chooseDirectory();
    Q_INVOKABLE void directoryChosen(const QUrl &folder);
    Q_INVOKABLE void directoryChoiceCancelled();
    // The buttons of the result list: the entry of one shown row, the chosen entries, or all of
    // them, in the task's order.
    Q_INVOKABLE void enqueueFile(int row);
    Q_INVOKABLE void enqueueChosen();
    Q_INVOKABLE void enqueueAll();
    Q_INVOKABLE void pauseJob(int row);
    Q_INVOKABLE void resumeJob(int row);
    Q_INVOKABLE void cancelJob(int row);
    // A finished job's folder, in the platform's file manager.
    Q_INVOKABLE void openJobFolder(int row);

    // Hands file entries of the task `tid` to the queue by the session's rule; each entry that is
    // already in the list leaves a notice that says so. None while no save folder is known or
    // once the page has gone: nothing is handed over then.
    std::optional<quarlo::QueuedFiles> enqueue(const QString &tid, const QList<quarlo::FileEntry> &files);

    QString saveDirectory() const { return m_saveDirectory; }
    QUrl saveDirectoryUrl() const;
    QString saveLine() const;
    bool saveDirectoryUnavailable() const { return m_saveDirectoryUnavailable; }
    bool canDownload() const { return !m_saveDirectory.isEmpty(); }
    JobListModel *jobs() const { return m_jobs; }
    qint64 rateLimit() const { return m_rateLimit; }
    void setRateLimit(qint64 bytesPerSecond);
    int connections() const { return m_connections; }
    // A value outside 1 to maxConnections is taken as the nearest bound, as the queue does.
    void setConnections(int connections);
    static int maxConnections();

Q_SIGNALS:
    void saveDirectoryChanged();
    void rateLimitChanged();
    void connectionsChanged();
    // The default folder has been found at start-up.
    void saveDirectoryKnown();
    // The screen opens the folder picker and answers with directoryChosen/Cancelled.
    void directoryPickerRequested();

private:
    QCoro::Task<> chooseDirectoryBody();
    void setSaveDirectory(const QString &folder);
    // enqueue for the buttons: a queue that is closing takes nothing, and the notice says so; an
    // entry the queue refuses is not queued, nor those after it, and nothing is shown (the
    // service always sends a usable size).
    void enqueueForButtons(const QString &tid, const QList<quarlo::FileEntry> &files);

    ActionGate &m_gate;
    FileListModel &m_files;
    std::function<QString()> m_documentsFolder;
    std::function<bool(const QString &folder)> m_openFolder;
    quarlo::ServiceSession *m_session = nullptr;
    quarlo::DownloadQueue *m_queue = nullptr;
    JobListModel *m_jobs;
    QString m_saveDirectory;
    qint64 m_rateLimit = 0;
    int m_connections = 1;
    bool m_saveDirectoryUnavailable = false;
    std::optional<quarlo::Completion> m_directoryAnswered;
    std::optional<QUrl> m_chosenDirectory;
};
