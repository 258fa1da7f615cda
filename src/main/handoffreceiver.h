#pragma once

#include "handoff/downloadhandoff.h"
#include "quarlo_app_export.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <optional>

namespace quarlo {
class LinkChannel;
} // namespace quarlo

class ActionGate;
class CardPanelState;
class DownloadController;
class TaskTracker;

// Tasks handed over by the web site: links from the program's link channel wait here until a
// card is logged in, the save folder is known and no action runs; then the task's files are
// queued.
class QUARLO_APP_EXPORT HandoffReceiver : public QObject
{
    Q_OBJECT

public:
    HandoffReceiver(ActionGate &gate, CardPanelState &cardPanel, TaskTracker &tasks,
                    DownloadController &downloads, QObject *parent = nullptr);

    // Listens to the channel's links; links it held back for a late listener follow from the
    // event loop. A null channel, or unsubscribe(), ends listening: the channel then holds
    // links for the next listener.
    void subscribe(quarlo::LinkChannel *channel);
    void unsubscribe();

    // Takes up the waiting hand-off when it can be; otherwise does nothing.
    QCoro::Task<> consume();
    // A past task of the card chosen in its history: it waits and is taken up like a hand-off of
    // it (its files listed and queued, the .part files it left resumed), with no new extraction.
    // The id is checked as a link's would be.
    void offerPastTask(const QString &tid);

private:
    void receive(const QUrl &link);
    void receiveFailed();
    QCoro::Task<> consumeBody();

    ActionGate &m_gate;
    CardPanelState &m_cardPanel;
    TaskTracker &m_tasks;
    DownloadController &m_downloads;
    QMetaObject::Connection m_links;
    QMetaObject::Connection m_failures;
    std::optional<quarlo::DownloadHandoff> m_pending;
    bool m_pendingFromHistory = false;
    std::optional<quarlo::DownloadHandoff> m_consuming;
    bool m_consumingFromHistory = false;
};
