#pragma once

#include "async/completion.h"
#include "handoff/downloadhandoff.h"
#include "settings.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quarlo {
class NetdiskApi;
class DownloadQueue;
class LinkSubscription;
} // namespace quarlo

class JobListModel;
Q_MOC_INCLUDE("joblistmodel.h")

// The controller of the whole program and the state of its only page: it owns the service
// client and the download queue of one card session, runs the user's operations one at a time
// (`busy`), follows the extraction task, hands files to the download engine and takes up
// hand-off links from the web site. The screen only binds to it.
class HomePageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString cardInput READ cardInput WRITE setCardInput NOTIFY cardInputChanged)
    Q_PROPERTY(QString linkInput READ linkInput WRITE setLinkInput NOTIFY linkInputChanged)
    Q_PROPERTY(QString codeInput READ codeInput WRITE setCodeInput NOTIFY codeInputChanged)
    Q_PROPERTY(QString cardCode READ cardCode NOTIFY cardChanged)
    Q_PROPERTY(QJsonObject card READ card NOTIFY cardChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY cardChanged)
    Q_PROPERTY(QJsonObject task READ task NOTIFY taskChanged)
    Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)
    Q_PROPERTY(QJsonArray files READ files NOTIFY filesChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(QString saveDirectory READ saveDirectory NOTIFY saveDirectoryChanged)
    // The Documents folder could not be found: the user has to choose a folder.
    Q_PROPERTY(bool saveDirectoryUnavailable READ saveDirectoryUnavailable NOTIFY saveDirectoryChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged)
    Q_PROPERTY(QJsonObject feedbackTask READ feedbackTask NOTIFY feedbackTaskChanged)
    Q_PROPERTY(bool feedbackOpen READ feedbackOpen NOTIFY feedbackOpenChanged)
    Q_PROPERTY(bool historyOpen READ historyOpen NOTIFY historyChanged)
    Q_PROPERTY(QJsonArray historyItems READ historyItems NOTIFY historyChanged)
    Q_PROPERTY(JobListModel *jobs READ jobs CONSTANT)
    // The stream of hand-off links (the host's link channel), known here only as an object.
    Q_PROPERTY(QObject *linkChannel READ linkChannel WRITE setLinkChannel NOTIFY linkChannelChanged)

public:
    // What the state needs from outside; tests replace the defaults.
    struct Environment {
        quarlo::NetworkSettings network = quarlo::NetworkSettings::fromBuild();
        std::chrono::milliseconds pollPeriod{2000};
        // Finds the user's Documents folder; throws a quarlo::Failure when there is none.
        std::function<QString()> documentsFolder;
        // Shows a folder in the platform's file manager; false when the platform cannot.
        std::function<bool(const QString &folder)> openFolder;
        // Builds the download queue; tests shorten its timings here.
        std::function<std::unique_ptr<quarlo::DownloadQueue>(quarlo::NetdiskApi &api,
                                                             std::function<void()> onChange)>
            makeQueue;
    };

    explicit HomePageState(QObject *parent = nullptr);
    HomePageState(Environment environment, QObject *parent = nullptr);
    ~HomePageState() override;

    // Start-up, once, before the first build; the QML page calls it when it is complete.
    Q_INVOKABLE void start();
    // Disposal; also run by the destructor.
    Q_INVOKABLE void dispose();

    // User operations.
    Q_INVOKABLE void login();
    Q_INVOKABLE void extract();
    Q_INVOKABLE void restoreTask();
    Q_INVOKABLE void history();
    Q_INVOKABLE void closeHistory();
    Q_INVOKABLE void chooseDirectory();
    Q_INVOKABLE void directoryChosen(const QUrl &folder);
    Q_INVOKABLE void directoryChoiceCancelled();
    Q_INVOKABLE void showFeedback();
    Q_INVOKABLE void feedbackClosed();
    Q_INVOKABLE void enqueueFile(int index);
    Q_INVOKABLE void enqueueAll();
    Q_INVOKABLE void pauseJob(int row);
    Q_INVOKABLE void resumeJob(int row);
    Q_INVOKABLE void cancelJob(int row);
    Q_INVOKABLE void openJobFolder(int row);
    Q_INVOKABLE void switchCard();
    // What the share input shows for the link field's text: {valid, code}, found with the same
    // share-link rules (and settings) as the extraction.
    Q_INVOKABLE QVariantMap inspectShare(const QString &text) const;

    // The same operations for C++ callers and tests: each returns when it is over.
    QCoro::Task<> runLogin();
    QCoro::Task<> runExtract();
    QCoro::Task<> runRestoreTask();
    QCoro::Task<> runHistory();
    QCoro::Task<> runChooseDirectory();
    QCoro::Task<> runSwitchCard();
    QCoro::Task<> consumeHandoff();
    QCoro::Task<> applyTask(QJsonObject task);
    QCoro::Task<> poll();
    void enqueue(const QJsonObject &file);
    // Completes when the shutdown chain (queue closed, telemetry sent, client closed) has ended.
    QCoro::Task<> shutdownFinished();

    QString cardInput() const { return m_cardInput; }
    void setCardInput(const QString &text);
    QString linkInput() const { return m_linkInput; }
    void setLinkInput(const QString &text);
    QString codeInput() const { return m_codeInput; }
    void setCodeInput(const QString &text);
    QString cardCode() const { return m_cardCode; }
    QJsonObject card() const { return m_card.value_or(QJsonObject()); }
    bool loggedIn() const { return m_card.has_value(); }
    QJsonObject task() const { return m_task.value_or(QJsonObject()); }
    bool hasTask() const { return m_task.has_value(); }
    QJsonArray files() const { return m_files; }
    QString notice() const { return m_notice; }
    QString saveDirectory() const { return m_saveDirectory; }
    bool saveDirectoryUnavailable() const { return m_saveDirectoryUnavailable; }
    bool busy() const { return m_busy; }
    bool polling() const { return m_polling; }
    QJsonObject feedbackTask() const { return m_feedbackTask; }
    bool feedbackOpen() const { return m_feedbackOpen; }
    bool historyOpen() const { return m_historyOpen; }
    QJsonArray historyItems() const { return m_historyItems; }
    JobListModel *jobs() const { return m_jobModel; }
    QObject *linkChannel() const { return m_linkChannel; }
    void setLinkChannel(QObject *channel);

    bool isPollTimerRunning() const { return m_pollTimer != nullptr; }
    const std::optional<quarlo::DownloadHandoff> &pendingHandoff() const { return m_pendingHandoff; }
    quarlo::NetdiskApi *api() const { return m_api.get(); }
    quarlo::DownloadQueue *queue() const { return m_queue.get(); }

Q_SIGNALS:
    void cardInputChanged();
    void linkInputChanged();
    void codeInputChanged();
    void cardChanged();
    void taskChanged();
    void filesChanged();
    void noticeChanged();
    void saveDirectoryChanged();
    void busyChanged();
    void pollingChanged();
    void feedbackTaskChanged();
    void feedbackOpenChanged();
    void historyChanged();
    void linkChannelChanged();
    void jobsChanged();
    // The screen opens the folder picker and answers with directoryChosen/Cancelled.
    void directoryPickerRequested();
    // The card switch has shut this session down: the page is to be replaced by a fresh one.
    void replaceRequested();

private:
    bool mounted() const { return m_mounted; }
    QCoro::Task<> action(std::function<QCoro::Task<>()> body);
    QCoro::Task<> loginBody();
    QCoro::Task<> extractBody();
    QCoro::Task<> restoreBody();
    QCoro::Task<> historyBody();
    QCoro::Task<> chooseDirectoryBody();
    QCoro::Task<> handoffBody();
    void lookUpSaveDirectory();
    void subscribeToLinks();
    void receiveLink(const QUrl &link);
    void stopPolling();
    void startPolling();
    void setNotice(const QString &text);
    void setBusy(bool busy);
    void setFiles(QJsonArray files);
    void setCard(QJsonObject card);
    void setFeedbackOpen(bool open);
    void redraw();
    static QCoro::Task<> shutdownChain(std::shared_ptr<quarlo::DownloadQueue> queue,
                                       std::shared_ptr<quarlo::NetdiskApi> api, quarlo::Completion done);

    Environment m_environment;
    std::shared_ptr<quarlo::NetdiskApi> m_api;
    std::shared_ptr<quarlo::DownloadQueue> m_queue;
    QString m_cardInput;
    QString m_linkInput;
    QString m_codeInput;
    QString m_cardCode;
    std::optional<QJsonObject> m_card;
    std::optional<QJsonObject> m_task;
    QJsonArray m_files;
    QTimer *m_pollTimer = nullptr;
    QPointer<QObject> m_linkChannel;
    QPointer<quarlo::LinkSubscription> m_linkSubscription;
    std::optional<quarlo::DownloadHandoff> m_pendingHandoff;
    std::optional<quarlo::DownloadHandoff> m_consumingHandoff;
    QString m_notice;
    QString m_saveDirectory;
    bool m_saveDirectoryUnavailable = false;
    bool m_busy = false;
    bool m_polling = false;
    QJsonObject m_feedbackTask;
    bool m_feedbackOpen = false;
    std::optional<QString> m_feedbackTid;
    std::optional<QString> m_feedbackStatus;
    bool m_historyOpen = false;
    QJsonArray m_historyItems;
    quarlo::Completion m_historyClosed;
    std::optional<quarlo::Completion> m_directoryAnswered;
    std::optional<QUrl> m_chosenDirectory;
    bool m_started = false;
    bool m_mounted = false;
    quarlo::Completion m_shutdownDone;
    bool m_shutdownStarted = false;
    JobListModel *m_jobModel = nullptr;
};
