#pragma once

#include "quarlo_app_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>

namespace quarlo {
class NetdiskApi;
class TaskFollower;
} // namespace quarlo

class ActionGate;
class ShareInputState;
class FileListModel;
class ExtractionFeedbackViewModel;
Q_MOC_INCLUDE("main/filelistmodel.h")
Q_MOC_INCLUDE("widgets/extraction_feedback/extractionfeedbackviewmodel.h")

// The extraction task on the page: the extract and restore actions, the task's lines on the
// screen, its file list and the progress dialog, which opens by itself when a task is new or
// its status is news. Following the task is the core's TaskFollower; this shows what it reports.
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
    Q_PROPERTY(ExtractionFeedbackViewModel *feedback READ feedback CONSTANT)
    Q_PROPERTY(bool feedbackOpen READ feedbackOpen NOTIFY feedbackOpenChanged)

public:
    TaskTracker(ActionGate &gate, ShareInputState &share, quarlo::NetworkSettings network,
                std::chrono::milliseconds pollPeriod, QObject *parent = nullptr);
    ~TaskTracker() override;

    void setApi(quarlo::NetdiskApi *api);
    quarlo::TaskFollower &follower() const { return *m_follower; }

    Q_INVOKABLE void extract();
    Q_INVOKABLE void restoreTask();
    Q_INVOKABLE void showFeedback();
    // The progress dialog has closed, in whatever way.
    Q_INVOKABLE void feedbackClosed();

    void stopPolling();
    // The page goes away: nothing is followed any more.
    void close();

    bool hasTask() const;
    QString lineLabel() const;
    bool hasAttempts() const;
    QString statusLine() const;
    FileListModel *files() const { return m_files; }
    ExtractionFeedbackViewModel *feedback() const { return m_feedback; }
    bool feedbackOpen() const { return m_feedbackOpen; }

Q_SIGNALS:
    void taskChanged();
    void statusLineChanged();
    void feedbackOpenChanged();

private:
    QCoro::Task<> extractBody();
    QCoro::Task<> restoreBody();
    void taskArrived();
    void setFeedbackOpen(bool open);

    ActionGate &m_gate;
    ShareInputState &m_share;
    quarlo::NetworkSettings m_network;
    quarlo::TaskFollower *m_follower;
    FileListModel *m_files;
    ExtractionFeedbackViewModel *m_feedback;
    bool m_feedbackOpen = false;
    std::optional<QString> m_feedbackTid;
    std::optional<QString> m_feedbackStatus;
};
