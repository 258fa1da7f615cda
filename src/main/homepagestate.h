#pragma once

#include "async/completion.h"
#include "download/jobs/downloadtimings.h"
#include "handoff/linkchannel.h"
#include "quarlo_app_export.h"
#include "settings.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>

namespace quarlo {
class NetdiskApi;
class DownloadQueue;
class ServiceSession;
} // namespace quarlo

class ActionGate;
class CardPanelState;
class ShareInputState;
class TaskTracker;
class DownloadController;
class HandoffReceiver;
Q_MOC_INCLUDE("main/actiongate.h")
Q_MOC_INCLUDE("main/cardpanelstate.h")
Q_MOC_INCLUDE("main/downloadcontroller.h")
Q_MOC_INCLUDE("main/shareinputstate.h")
Q_MOC_INCLUDE("main/tasktracker.h")

// The state of the program's only page and the owner of one card session: the service client,
// the download queue and the controllers that the screen binds to. It wires them together,
// switches cards, and shuts the session down in order: queue closed, telemetry sent, client
// closed.
class QUARLO_APP_EXPORT HomePageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(ActionGate *actions READ actions CONSTANT)
    Q_PROPERTY(CardPanelState *cardPanel READ cardPanel CONSTANT)
    Q_PROPERTY(ShareInputState *share READ share CONSTANT)
    Q_PROPERTY(TaskTracker *tasks READ tasks CONSTANT)
    Q_PROPERTY(DownloadController *downloads READ downloads CONSTANT)
    // The card switch is closing this session.
    Q_PROPERTY(bool switching READ switching NOTIFY switchingChanged)
    // The program's stream of hand-off links.
    Q_PROPERTY(
        quarlo::LinkChannel *linkChannel READ linkChannel WRITE setLinkChannel NOTIFY linkChannelChanged)

public:
    // What the state needs from outside; tests replace the defaults.
    struct Environment {
        quarlo::NetworkSettings network = quarlo::NetworkSettings::fromBuild();
        std::chrono::milliseconds pollPeriod{2000};
        // How long closing the program waits for the session to close.
        std::chrono::milliseconds exitWaitLimit{3000};
        // Finds the user's Documents folder; throws a quarlo::Failure when there is none.
        std::function<QString()> documentsFolder;
        // Shows a folder in the platform's file manager; false when the platform cannot.
        std::function<bool(const QString &folder)> openFolder;
        // The download queue's durations; tests shorten them.
        quarlo::DownloadTimings downloadTimings;
        // Told of each session's queue once it is made; tests keep it.
        std::function<void(quarlo::DownloadQueue &queue, quarlo::NetdiskApi &api)> queueMade;
    };

    explicit HomePageState(QObject *parent = nullptr);
    explicit HomePageState(Environment environment, QObject *parent = nullptr);
    ~HomePageState() override;

    // Start-up, once, before the first build; the QML page calls it when it is complete.
    Q_INVOKABLE void start();
    // The session closes in one order, whoever asks: the queue closes (running transfers
    // pause), the waiting telemetry is sent, the client closes.
    //
    // Disposal: starts closing the session without waiting for it. Also run by the destructor.
    Q_INVOKABLE void dispose();
    // Disposal for the end of the program: readyToExit follows once the session has closed, or
    // after the environment's exitWaitLimit.
    Q_INVOKABLE void closeForExit();
    // The card switch: the page stays busy while the session closes, then asks to be replaced.
    Q_INVOKABLE void switchCard();
    // Completes when the session has closed.
    QCoro::Task<> sessionClosed();

    ActionGate *actions() const { return m_gate; }
    CardPanelState *cardPanel() const { return m_cardPanel; }
    ShareInputState *share() const { return m_share; }
    TaskTracker *tasks() const { return m_tasks; }
    DownloadController *downloads() const { return m_downloads; }
    bool switching() const { return m_switching; }
    quarlo::LinkChannel *linkChannel() const { return m_linkChannel; }
    void setLinkChannel(quarlo::LinkChannel *channel);

Q_SIGNALS:
    void switchingChanged();
    void linkChannelChanged();
    // The card switch has shut this session down: the page is to be replaced by a fresh one.
    void replaceRequested();
    void readyToExit();

private:
    void closeSession();
    QCoro::Task<> switchCardBody();
    QCoro::Task<> exitWhenClosed();
    void reportReadyToExit();

    Environment m_environment;
    ActionGate *m_gate;
    CardPanelState *m_cardPanel;
    ShareInputState *m_share;
    TaskTracker *m_tasks;
    DownloadController *m_downloads;
    HandoffReceiver *m_handoffs;
    std::unique_ptr<quarlo::ServiceSession> m_service;
    QPointer<quarlo::LinkChannel> m_linkChannel;
    bool m_started = false;
    bool m_switching = false;
    bool m_readyToExitReported = false;
};
