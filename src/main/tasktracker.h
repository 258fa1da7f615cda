#pragma once

#include "quarlo_app_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>

namespace quarlo {
class NetdiskApi;
} // namespace quarlo

class QTimer;
class ActionGate;
class CardSession;
class ShareInputState;
class FileListModel;
class ExtractionFeedbackView;
Q_MOC_INCLUDE("main/filelistmodel.h")
Q_MOC_INCLUDE("widgets/extraction_feedback/extractionfeedbackview.h")

// Following the extraction task: submitting a share, taking in every task object the service
// sends, polling while it runs, restoring it, its file list and the progress dialog's flag.
//
// Answers can overtake each other. A status poll is applied only when no task request has been
// sent after it, and a file list only when no task request has been sent after it and its task
// is still the current one; the user's own requests (extract, restore, login, hand-off) run one
// at a time and are always applied.
class QUARLO_APP_EXPORT TaskTracker : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)
    // The task's extraction line, in bold amber above its status.
    Q_PROPERTY(QString lineLabel READ lineLabel NOTIFY taskChanged)
    Q_PROPERTY(bool hasAttempts READ hasAttempts NOTIFY taskChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
    Q_PROPERTY(FileListModel *files READ files CONSTANT)
    Q_PROPERTY(ExtractionFeedbackView *feedback READ feedback CONSTANT)
    Q_PROPERTY(bool feedbackOpen READ feedbackOpen NOTIFY feedbackOpenChanged)

public:
    TaskTracker(ActionGate &gate, CardSession &session, ShareInputState &share,
                quarlo::NetworkSettings network, std::chrono::milliseconds pollPeriod,
                QObject *parent = nullptr);
    ~TaskTracker() override;

    void setApi(quarlo::NetdiskApi *api) { m_api = api; }

    Q_INVOKABLE void extract();
    Q_INVOKABLE void restoreTask();
    Q_INVOKABLE void showFeedback();
    // The progress dialog has closed, in whatever way.
    Q_INVOKABLE void feedbackClosed();
    QCoro::Task<> runExtract();
    QCoro::Task<> runRestoreTask();

    // Inside the login's action: the card's latest task comes back as it was left.
    QCoro::Task<> restoreLatest();
    // Inside the hand-off's action: the status of the task `tid`, which does not become current.
    QCoro::Task<QJsonObject> fetchTask(QString tid);
    // Makes a task object current and starts what follows from its status; for a ready task
    // that includes loading its file list. Failures of the list pass to the caller.
    QCoro::Task<> applyTask(QJsonObject task);
    void stopPolling();

    bool hasTask() const { return m_task.has_value(); }
    QString lineLabel() const;
    bool hasAttempts() const;
    QString statusLine() const;
    FileListModel *files() const { return m_files; }
    ExtractionFeedbackView *feedback() const { return m_feedback; }
    bool feedbackOpen() const { return m_feedbackOpen; }

Q_SIGNALS:
    void taskChanged();
    void statusLineChanged();
    void feedbackOpenChanged();

private:
    QCoro::Task<> extractBody();
    QCoro::Task<> restoreBody();
    QCoro::Task<> poll();
    QCoro::Task<> loadFiles(QString tid);
    void startPolling();
    void setFeedbackOpen(bool open);
    quint64 newTaskRequest() { return ++m_lastTaskRequest; }

    ActionGate &m_gate;
    CardSession &m_session;
    ShareInputState &m_share;
    quarlo::NetworkSettings m_network;
    std::chrono::milliseconds m_pollPeriod;
    quarlo::NetdiskApi *m_api = nullptr;
    std::optional<QJsonObject> m_task;
    FileListModel *m_files;
    ExtractionFeedbackView *m_feedback;
    bool m_feedbackOpen = false;
    std::optional<QString> m_feedbackTid;
    std::optional<QString> m_feedbackStatus;
    QTimer *m_pollTimer = nullptr;
    bool m_polling = false;
    quint64 m_lastTaskRequest = 0;
};
