#pragma once

#include "async/completion.h"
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
} // namespace quarlo

class ActionGate;
class CardSession;
class ShareInputState;
class TaskTracker;
class DownloadController;
class HandoffReceiver;
Q_MOC_INCLUDE("main/actiongate.h")
Q_MOC_INCLUDE("main/cardsession.h")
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
    Q_PROPERTY(CardSession *session READ session CONSTANT)
    Q_PROPERTY(ShareInputState *share READ share CONSTANT)
    Q_PROPERTY(TaskTracker *tasks READ tasks CONSTANT)
    Q_PROPERTY(DownloadController *downloads READ downloads CONSTANT)
    // The card switch is shutting this session down.
    Q_PROPERTY(bool switching READ switching NOTIFY switchingChanged)
    // The program's stream of hand-off links.
    Q_PROPERTY(
        quarlo::LinkChannel *linkChannel READ linkChannel WRITE setLinkChannel NOTIFY linkChannelChanged)

public:
    // What the state needs from outside; tests replace the defaults.
    struct Environment {
        quarlo::NetworkSettings network = quarlo::NetworkSettings::fromBuild();
        std::chrono::milliseconds pollPeriod{2000};
        // How long closing the program waits for the session's shutdown.
        std::chrono::milliseconds shutdownLimit{3000};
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
    explicit HomePageState(Environment environment, QObject *parent = nullptr);
    ~HomePageState() override;

    // Start-up, once, before the first build; the QML page calls it when it is complete.
    Q_INVOKABLE void start();
    // Disposal: starts the shutdown without waiting for it. Also run by the destructor.
    Q_INVOKABLE void dispose();
    // Disposal for the end of the program: shutDownFinished follows once the shutdown has
    // ended, or after the environment's limit.
    Q_INVOKABLE void shutDown();
    Q_INVOKABLE void switchCard();
    QCoro::Task<> runSwitchCard();
    // Completes when the shutdown chain has ended.
    QCoro::Task<> shutdownFinished();

    ActionGate *actions() const { return m_gate; }
    CardSession *session() const { return m_session; }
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
    void shutDownFinished();

private:
    void beginShutdown();
    QCoro::Task<> awaitShutDown();
    void finishShutDown();
    static QCoro::Task<> shutdownChain(std::shared_ptr<quarlo::DownloadQueue> queue,
                                       std::shared_ptr<quarlo::NetdiskApi> api, quarlo::Completion done);

    Environment m_environment;
    ActionGate *m_gate;
    CardSession *m_session;
    ShareInputState *m_share;
    TaskTracker *m_tasks;
    DownloadController *m_downloads;
    HandoffReceiver *m_handoffs;
    std::shared_ptr<quarlo::NetdiskApi> m_api;
    std::shared_ptr<quarlo::DownloadQueue> m_queue;
    QPointer<quarlo::LinkChannel> m_linkChannel;
    bool m_started = false;
    bool m_switching = false;
    bool m_shutdownStarted = false;
    bool m_shutDownReported = false;
    quarlo::Completion m_shutdownDone;
};
