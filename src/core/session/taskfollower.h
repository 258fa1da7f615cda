#pragma once

#include "api/taskrecords.h"
#include "handoff/downloadhandoff.h"
#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <optional>

class QTimer;

namespace quarlo {

class NetdiskApi;

// Following the current extraction task until it is ready or stopped: every task object the
// service sends is taken in here, polled while it runs, and a ready task's file list is loaded.
// Front ends show what it reports (its signals) in their own way.
//
// Answers can overtake each other. A status poll is taken in only when no task request has been
// sent after it, and a file list only when no task request has been sent after it and its task
// is still the current one; the user's own requests (extract, restore, login, hand-off) run one
// at a time and are always taken in.
class QUARLO_CORE_EXPORT TaskFollower : public QObject
{
    Q_OBJECT

public:
    explicit TaskFollower(std::chrono::milliseconds pollPeriod, QObject *parent = nullptr);
    ~TaskFollower() override;

    void setApi(NetdiskApi *api) { m_api = api; }
    // Nothing is followed any more: polling ends, and answers still on their way change nothing.
    void close();
    bool isClosed() const { return m_closed; }

    // Submits a share: its task becomes the current one once the service has answered. A
    // failure changes nothing of the current task.
    QCoro::Task<> submit(QString link, QString pwd);
    // Asks the service to restore the current task (nothing without one), then follows it.
    QCoro::Task<> restore();
    // The card's latest task, when the service has one, becomes the current one.
    QCoro::Task<> restoreLatest();
    // The files of a hand-off: its task must be ready and the card's; it becomes the current
    // task, and the entries it names (all without a fid) are chosen from its list. Fails with the
    // texts of messages.h. Nothing when following was closed meanwhile.
    QCoro::Task<std::optional<QList<FileEntry>>> takeHandoff(DownloadHandoff handoff);
    // Makes a task current and does what its status says: polling while it runs, loading the
    // file list when it is ready (a failure of the list passes to the caller), ending when it
    // stops.
    QCoro::Task<> follow(TaskRecord task);
    // Loads the file list of the current ready task again.
    QCoro::Task<> reloadFiles();
    void stopPolling();

    const std::optional<TaskRecord> &task() const { return m_task; }
    bool isRunning() const { return m_task && m_task->statusClass() == TaskStatusClass::running; }
    // The entries of the current ready task once loaded, and the tid they belong to (empty while
    // there are none).
    const QList<FileEntry> &files() const { return m_files; }
    const QString &filesTid() const { return m_filesTid; }

Q_SIGNALS:
    // A task object has been taken in: task() is it. What follows from its status comes after.
    void taskChanged();
    // An extraction answer carried the card with its new remaining uses.
    void cardArrived(const quarlo::CardInfo &card);
    void filesChanged();
    // The current task has stopped without becoming ready; stopNotice() says why.
    void taskStopped();
    // A status poll failed; the next tick tries again.
    void pollFailed(const QString &reason);
    // Following the current task has ended: it is ready (its list loaded or failed) or stopped.
    void settled();

private:
    QCoro::Task<> poll();
    QCoro::Task<> loadFiles(QString tid);
    void startPolling();
    void clearFiles();
    quint64 newTaskRequest() { return ++m_lastTaskRequest; }

    std::chrono::milliseconds m_pollPeriod;
    NetdiskApi *m_api = nullptr;
    std::optional<TaskRecord> m_task;
    QList<FileEntry> m_files;
    QString m_filesTid;
    QTimer *m_pollTimer = nullptr;
    bool m_polling = false;
    bool m_closed = false;
    quint64 m_lastTaskRequest = 0;
};

// The entries a hand-off names: all of them without a fid, else those whose fid equals it, in
// list order. None fails with messages::noSuchFile().
QList<FileEntry> handoffFiles(const QList<FileEntry> &files, const std::optional<QString> &fid);

// The entries named by fids, in list order (all of them when fids is empty). Every fid named must
// be there: a typo chooses nothing rather than part of the wish (messages::noSuchFile()).
QList<FileEntry> namedFiles(const QList<FileEntry> &files, const QStringList &fids);

} // namespace quarlo
