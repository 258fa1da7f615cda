#include "linkchannel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>
#include <functional>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#endif

namespace quarlo {

namespace {

// A launch's message: magic, payload length (32 bits, big-endian), then the arguments as a
// compact JSON array of strings. The running side answers with the acknowledgement once the
// links are in its stream; the launch then closes the connection.
constexpr QByteArrayView magic = "QDL1";
constexpr qsizetype headerSize = 8;
constexpr QByteArrayView acknowledgement = "OK";

constexpr auto probeTimeout = std::chrono::seconds(1);

QByteArray encodeMessage(const QStringList &arguments)
{
    const QByteArray payload =
        QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    QByteArray message = magic.toByteArray();
    message.resize(headerSize);
    qToBigEndian(quint32(payload.size()), message.data() + magic.size());
    return message + payload;
}

std::optional<QStringList> decodeArguments(const QByteArray &payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        arguments.append(value.toString());
    }
    return arguments;
}

int remainingMilliseconds(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

#ifdef Q_OS_WIN
// The user a token belongs to, as a TOKEN_USER in a buffer of its own; empty when unreadable.
QByteArray tokenUser(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(qsizetype(size), Qt::Uninitialized);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return QByteArray();
    return buffer;
}

QByteArray processUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return QByteArray();
    QByteArray user = tokenUser(token);
    CloseHandle(token);
    return user;
}

// The process that serves the pipe the socket is connected to; 0 when unknown.
ULONG pipeServerProcess(const QLocalSocket &socket)
{
    ULONG process = 0;
    if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &process))
        return 0;
    return process;
}

PSID sidOf(QByteArray &user)
{
    return reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
}

QString currentUserSid()
{
    QByteArray user = processUser(GetCurrentProcess());
    if (user.isEmpty())
        return QString();
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sidOf(user), &text))
        return QString();
    const QString sid = QString::fromWCharArray(text);
    LocalFree(text);
    return sid;
}
#endif

// Pipe names on Windows are shared by every user of the machine, so anyone can serve under ours:
// a link goes only to a server of the same user. The system, not the server, tells who serves.
bool servedBySameUser(const QLocalSocket &socket)
{
#if defined(Q_OS_WIN)
    const ULONG serverProcessId = pipeServerProcess(socket);
    if (serverProcessId == 0)
        return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId);
    if (!process) // another user's process, as a rule
        return false;
    QByteArray server = processUser(process);
    CloseHandle(process);
    QByteArray self = processUser(GetCurrentProcess());
    return !server.isEmpty() && !self.isEmpty() && EqualSid(sidOf(server), sidOf(self));
#elif defined(Q_OS_LINUX)
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
#else
    Q_UNUSED(socket);
    return true; // the socket lives in the user's private runtime folder
#endif
}

// A live instance accepts connections; a socket file left behind by a crashed one refuses them,
// and a name that no one holds cannot be reached at all.
bool isAnswering(const QString &serverName)
{
    QLocalSocket probe;
    probe.connectToServer(serverName);
    const bool answered = probe.waitForConnected(int(std::chrono::milliseconds(probeTimeout).count()));
    probe.abort();
    return answered;
}

// One connected launch: reads a single bounded message, hands its arguments on and acknowledges.
// Anything else (garbage, an oversized or truncated message, silence past the deadline) ends the
// connection without an answer; the channel goes on serving others.
class IncomingLaunch : public QObject
{
public:
    using Handler = std::function<void(const QStringList &)>;

    IncomingLaunch(QLocalSocket *socket, std::chrono::milliseconds deadline, Handler handler, QObject *parent)
        : QObject(parent), m_socket(socket), m_handler(std::move(handler))
    {
        m_socket->setParent(this);
        // Bounded, so that a peer that keeps writing cannot grow our buffer.
        m_socket->setReadBufferSize(headerSize + LinkChannel::maximumMessageSize);
        connect(m_socket, &QLocalSocket::readyRead, this, &IncomingLaunch::read);
        connect(m_socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        connect(m_socket, &QLocalSocket::errorOccurred, this, &IncomingLaunch::drop);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &IncomingLaunch::drop);
        m_deadline.start(deadline);
        read();
    }

private:
    void read()
    {
        if (m_answered)
            return;
        if (m_message.size() < headerSize)
            m_message += m_socket->read(headerSize - m_message.size());
        if (m_message.size() < headerSize)
            return;
        if (!m_message.startsWith(magic))
            return drop();
        const quint32 length = qFromBigEndian<quint32>(m_message.constData() + magic.size());
        if (length > LinkChannel::maximumMessageSize)
            return drop();
        const qsizetype total = headerSize + qsizetype(length);
        m_message += m_socket->read(total - m_message.size());
        if (m_message.size() < total)
            return;
        const std::optional<QStringList> arguments = decodeArguments(m_message.sliced(headerSize));
        if (!arguments)
            return drop();
        m_answered = true;
        const QPointer<IncomingLaunch> alive(this);
        m_handler(*arguments);
        if (!alive) // a receiver tore the channel down
            return;
        // The launch closes the connection once it has read this. Closing it from here could
        // lose the answer: the server end of a Windows pipe is disconnected on close, which
        // discards what the client has not read yet, and the launch would then hand its links
        // over a second time. A launch that never closes is dropped at the deadline.
        m_socket->write(acknowledgement.data(), acknowledgement.size());
    }

    void drop()
    {
        m_answered = true;
        m_socket->abort();
        deleteLater();
    }

    QLocalSocket *m_socket;
    Handler m_handler;
    QTimer m_deadline; // for the whole connection, so a peer that never reads cannot stay
    QByteArray m_message;
    bool m_answered = false;
};

} // namespace

QString LinkChannel::defaultServerName()
{
#ifdef Q_OS_UNIX
    // The runtime directory belongs to the user alone (Qt checks owner and mode), so no one else
    // can place a socket where ours is looked for.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/quarlo-downloader.socket");
    return QDir::tempPath() + QStringLiteral("/quarlo-downloader-") + QString::number(::getuid());
#else
    // Pipe names are shared by every session of the machine: one name per user, by the user's
    // SID. (Who serves under it is checked before a link is handed over.)
#ifdef Q_OS_WIN
    const QString sid = currentUserSid();
    if (!sid.isEmpty())
        return QStringLiteral("quarlo-downloader-") + sid;
#endif
    const QByteArray home = QDir::homePath().toUtf8();
    return QStringLiteral("quarlo-downloader-") +
           QString::fromLatin1(QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
#endif
}

bool LinkChannel::forwardToRunningInstance(const QStringList &arguments, const QString &serverName,
                                           std::chrono::milliseconds timeout)
{
    const QByteArray message = encodeMessage(arguments);
    if (message.size() > headerSize + maximumMessageSize)
        return false;
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(remainingMilliseconds(deadline)) || !servedBySameUser(socket))
        return false;
#ifdef Q_OS_WIN
    // The running instance brings its window to the front when the links arrive. Windows lets a
    // process take the foreground only when the one that has it hands it over: this launch, which
    // the user has just started. Without it the window merely flashes on the taskbar. Handed over
    // before the message is written, so that the right is there when the instance acts on it.
    AllowSetForegroundWindow(DWORD(pipeServerProcess(socket)));
#endif
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remainingMilliseconds(deadline)))
            return false;
    }
    QByteArray reply;
    for (;;) {
        reply += socket.read(acknowledgement.size() - reply.size());
        if (reply.size() == acknowledgement.size())
            break;
        if (!socket.waitForReadyRead(remainingMilliseconds(deadline))) {
            reply += socket.read(acknowledgement.size() - reply.size()); // arrived with the close
            break;
        }
    }
    return reply == acknowledgement;
}

LinkChannel::LinkChannel(const QString &serverName, std::chrono::milliseconds peerDeadline, QObject *parent)
    : QObject(parent), m_serverName(serverName), m_peerDeadline(peerDeadline)
{
    connect(&m_server, &QLocalServer::newConnection, this, &LinkChannel::acceptConnections);
}

LinkChannel::~LinkChannel() = default;

bool LinkChannel::listen()
{
    if (m_server.isListening())
        return true;
    // QLocalServer does not refuse a name that a live server holds: on Unix it moves its socket
    // over the other one's (the access options make it bind elsewhere and rename), on Windows it
    // adds a pipe instance. So ask first; another instance of this user gets the launch instead.
    if (isAnswering(m_serverName))
        return false;
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server.listen(m_serverName))
        return true;
    if (m_server.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(m_serverName); // left behind by an instance that crashed
        if (m_server.listen(m_serverName))
            return true;
    }
    deliver(ReceiveFailure{});
    return false;
}

void LinkChannel::setStartArguments(const QStringList &arguments)
{
    deliverArguments(arguments);
}

void LinkChannel::acceptConnections()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        new IncomingLaunch(
            socket, m_peerDeadline,
            [this](const QStringList &arguments) {
                if (deliverArguments(arguments))
                    Q_EMIT linksForwarded();
                else
                    Q_EMIT activationRequested();
            },
            this);
    }
}

bool LinkChannel::deliverArguments(const QStringList &arguments)
{
    bool sawLink = false;
    for (const QString &argument : arguments) {
        const qsizetype colon = argument.indexOf(u':');
        if (colon <= 0 || QStringView(argument).first(colon).compare(u"quarlodl", Qt::CaseInsensitive) != 0)
            continue; // not one of our links: a launch may carry other arguments
        sawLink = true;
        // Tolerant parsing repairs what a browser may leave unencoded; whether the link is a
        // well-formed hand-off is decided by its receiver.
        const QUrl link(argument);
        if (link.isValid())
            deliver(link);
        else
            deliver(ReceiveFailure{});
    }
    return sawLink;
}

void LinkChannel::deliver(Event event)
{
    m_pending.append(std::move(event));
    deliverPending();
}

void LinkChannel::deliverPending()
{
    while (!m_pending.isEmpty() && isSignalConnected(QMetaMethod::fromSignal(&LinkChannel::linkReceived))) {
        const Event event = m_pending.takeFirst();
        if (const QUrl *link = std::get_if<QUrl>(&event))
            Q_EMIT linkReceived(*link);
        else
            Q_EMIT receiveFailed();
    }
}

} // namespace quarlo
