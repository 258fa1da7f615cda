#pragma once

#include "quarlo_core_export.h"

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <variant>

namespace quarlo {

// The program's single-instance link delivery. The first instance of a user listens on a local
// socket; a later launch of the same user hands its arguments over with
// forwardToRunningInstance() and ends. The running instance turns the start arguments and every
// forwarded launch into one ordered stream of quarlodl links (linkReceived).
//
// Events are held back while nothing is connected to linkReceived, so a subscriber that attaches
// late (the home screen's state, which is also recreated on a card switch) misses none: it
// connects, then calls deliverPending(). A subscriber that disconnects makes the channel hold
// events again for the next one.
// The defaults of the deadlines below, outside the class: a default argument copies its value,
// and a member of a class imported from a Windows DLL would be read from the DLL as data, which
// the library does not export.
inline constexpr auto linkPeerDeadline = std::chrono::seconds(5);
inline constexpr auto linkForwardTimeout = std::chrono::seconds(5);

class QUARLO_CORE_EXPORT LinkChannel : public QObject
{
    Q_OBJECT

public:
    static constexpr auto defaultPeerDeadline = linkPeerDeadline;
    static constexpr auto defaultForwardTimeout = linkForwardTimeout;
    static constexpr qsizetype maximumMessageSize = 64 * 1024;

    // The per-user name of the running instance's socket: a path in the user's private runtime
    // directory on Unix, a pipe name that holds the user's SID on Windows.
    static QString defaultServerName();

    // True only when an instance of this user was running and acknowledged the arguments. A
    // server of another user under the name gets nothing.
    static bool forwardToRunningInstance(const QStringList &arguments,
                                         const QString &serverName = defaultServerName(),
                                         std::chrono::milliseconds timeout = linkForwardTimeout);

    // peerDeadline: how long a connected launch may take to deliver its message.
    explicit LinkChannel(const QString &serverName = defaultServerName(),
                         std::chrono::milliseconds peerDeadline = linkPeerDeadline,
                         QObject *parent = nullptr);
    ~LinkChannel() override;

    // Starts accepting launches. False when another live instance holds the name (the caller
    // then forwards to it) or listening failed; the latter is also reported as receiveFailed.
    bool listen();

    // The links among this instance's own start arguments, in their order.
    void setStartArguments(const QStringList &arguments);

    // Emits the events held back while nothing was connected to linkReceived, in order.
    void deliverPending();

Q_SIGNALS:
    void linkReceived(const QUrl &link);
    // A link of our scheme could not be taken as a URI, or the channel cannot receive launches.
    void receiveFailed();
    // Another launch without a link: the user wants to see the running window.
    void activationRequested();
    // Another launch carried links (in the stream, or held back for a subscriber): the user who
    // opened them wants to see the running window too. Separate from linkReceived so that
    // watching it does not count as subscribing to the links.
    void linksForwarded();

private:
    struct ReceiveFailure {
    };
    using Event = std::variant<QUrl, ReceiveFailure>;

    void acceptConnections();
    bool deliverArguments(const QStringList &arguments); // true when a link was among them
    void deliver(Event event);

    QString m_serverName;
    std::chrono::milliseconds m_peerDeadline;
    QLocalServer m_server;
    QList<Event> m_pending;
};

} // namespace quarlo
