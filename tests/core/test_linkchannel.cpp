#include "handoff/linkchannel.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>
#include <functional>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quarlo;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString firstLink = u"quarlodl://download?tid=t1"_s;
const QString secondLink = u"quarlodl://download?tid=t2&fid=f2"_s;

QString delivered(const QString &link)
{
    return u"link "_s + QUrl(link).toString(QUrl::FullyEncoded);
}

// Everything a channel emits, in order, as the helper process prints it.
void record(LinkChannel &channel, QStringList &events)
{
    QObject::connect(&channel, &LinkChannel::linkReceived, &channel, [&events](const QUrl &link) {
        events.append(u"link "_s + link.toString(QUrl::FullyEncoded));
    });
    QObject::connect(&channel, &LinkChannel::receiveFailed, &channel,
                     [&events] { events.append(u"failed"_s); });
    QObject::connect(&channel, &LinkChannel::activationRequested, &channel,
                     [&events] { events.append(u"activate"_s); });
}

// A launch handing over from another thread, so that the channel in this one can answer.
std::optional<bool> forwardFromThread(const QStringList &arguments, const QString &serverName)
{
    bool forwarded = false;
    std::unique_ptr<QThread> thread(QThread::create(
        [&] { forwarded = LinkChannel::forwardToRunningInstance(arguments, serverName, 10s); }));
    thread->start();
    const QDeadlineTimer limit(20s);
    while (!thread->wait(QDeadlineTimer(0))) {
        if (limit.hasExpired()) {
            thread->wait();
            return std::nullopt;
        }
        QTest::qWait(2);
    }
    return forwarded;
}

QByteArray framed(const QByteArray &payload, qsizetype announcedLength = -1)
{
    QByteArray header("QDL1....");
    qToBigEndian(quint32(announcedLength < 0 ? payload.size() : announcedLength), header.data() + 4);
    return header + payload;
}

// A message of exactly `size` payload bytes: one argument (no link) padded to that size.
QByteArray messageOfPayloadSize(qsizetype size)
{
    return framed("[\"" + QByteArray(size - 4, 'x') + "\"]");
}

// An instance of the helper program, its output read line by line.
class Peer
{
public:
    explicit Peer(const QStringList &arguments, const QProcessEnvironment &environment = {},
                  const std::function<void()> &childSetup = {},
                  const QString &program = QStringLiteral(QUARLO_LINK_PEER))
    {
        m_process.setProgram(program);
#ifdef Q_OS_UNIX
        if (childSetup)
            m_process.setChildProcessModifier(childSetup);
#else
        Q_UNUSED(childSetup);
#endif
        m_process.setArguments(arguments);
        if (!environment.isEmpty())
            m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~Peer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // The next line of output, or a null text when none came within the limit.
    QString nextLine(std::chrono::milliseconds limit = 20s)
    {
        const QDeadlineTimer deadline(limit);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() ||
                !m_process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                return QString();
        }
        // Text mode on Windows ends the line with "\r\n".
        QByteArray line = m_process.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return QString::fromUtf8(line);
    }

    // Empty once the program runs; else why it could not be started.
    QString startFailure()
    {
        return m_process.waitForStarted() ? QString() : m_process.errorString();
    }

    // The exit code, or -1 when it did not end normally within the limit.
    int exitCode(std::chrono::milliseconds limit = 20s)
    {
        if (!m_process.waitForFinished(int(limit.count())) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

    void crash() // no clean-up: its socket file stays behind
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

QStringList peerArguments(const QString &serverName, const QStringList &arguments, int peerDeadlineMs = 5000)
{
    return QStringList{u"--name"_s, serverName, u"--peer-deadline"_s, QString::number(peerDeadlineMs),
                       u"--"_s} +
           arguments;
}

#ifdef Q_OS_LINUX
// Whether a user who is neither our user nor in our groups can walk down to `path`.
bool othersCanEnter(const QString &path)
{
    for (QString folder = QFileInfo(path).absoluteFilePath();; folder = QFileInfo(folder).absolutePath()) {
        struct stat status = {};
        if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
            return false;
        if (folder == u"/")
            return true;
    }
}
#endif

} // namespace

class TestLinkChannel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_sockets;
    int m_nameCount = 0;

    QString uniqueServerName() { return m_sockets.filePath(u"channel-%1"_s.arg(++m_nameCount)); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_sockets.isValid()); }

    // The home screen's state subscribes some time after the start link was read, and again
    // after every card switch: nothing may be lost in between, and the order must hold.
    void eventsWaitForASubscriber()
    {
        LinkChannel channel(uniqueServerName());
        channel.setStartArguments({u"--minimized"_s, firstLink, u"https://example.com/?tid=t9"_s,
                                   u"QUARLODL://download?tid=t2&fid=f2"_s, u"quarlodl://down load?tid=t3"_s,
                                   u"quarlodl"_s});
        QStringList events;
        record(channel, events);
        QCOMPARE(events, QStringList());
        channel.deliverPending();
        QCOMPARE(events, (QStringList{delivered(firstLink), delivered(secondLink), u"failed"_s}));

        channel.setStartArguments({firstLink}); // with a subscriber present, events go straight out
        QCOMPARE(events.size(), 4);
    }

    void handsLaunchesOverToTheRunningInstance_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("linkLaunches"); // launches that bring the window forward for their links

        QTest::newRow("link") << QStringList{firstLink} << QStringList{delivered(firstLink)} << 1;
        QTest::newRow("link among other arguments") << QStringList{u"--minimized"_s, firstLink, u"file.txt"_s}
                                                    << QStringList{delivered(firstLink)} << 1;
        QTest::newRow("two links, in order") << QStringList{secondLink, firstLink}
                                             << QStringList{delivered(secondLink), delivered(firstLink)} << 1;
        QTest::newRow("no arguments") << QStringList() << QStringList{u"activate"_s} << 0;
        QTest::newRow("no link") << QStringList{u"--minimized"_s} << QStringList{u"activate"_s} << 0;
        QTest::newRow("link that is no URI")
            << QStringList{u"quarlodl://down load?tid=t1"_s} << QStringList{u"failed"_s} << 1;
        QTest::newRow("non-ASCII link") << QStringList{u"quarlodl://download?tid=任务"_s}
                                        << QStringList{delivered(u"quarlodl://download?tid=任务"_s)} << 1;
    }

    void handsLaunchesOverToTheRunningInstance()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, events);
        const QString name = uniqueServerName();
        LinkChannel channel(name);
        QVERIFY(channel.listen());
        QFETCH(int, linkLaunches);
        QStringList received;
        record(channel, received);
        QSignalSpy forwarded(&channel, &LinkChannel::linksForwarded);
        QCOMPARE(forwardFromThread(arguments, name), std::optional(true));
        QCOMPARE(received, events); // acknowledged only once the links are in the stream
        QCOMPARE(forwarded.size(), linkLaunches);
    }

#ifdef Q_OS_LINUX
    // Whoever serves under the name, only a server of the same user gets a link. (On Linux the
    // name lies in the user's private runtime folder; the check matters where names are shared,
    // as Windows' pipe names are, and is the same there.)
    void aServerOfAnotherUserGetsNoLink()
    {
        if (::geteuid() != 0)
            QSKIP("serving as another user needs root");
        // The other user must reach the peer and the channel's folder: wherever the checkout lives
        // (a private home, a 0700 temporary folder), both are put in a folder made for the test.
        QString base = QDir::tempPath();
        if (!othersCanEnter(base))
            base = u"/tmp"_s;
        if (!othersCanEnter(base))
            QSKIP(qPrintable(
                u"another user cannot enter %1 or /tmp, so it cannot run the peer"_s.arg(QDir::tempPath())));
        QTemporaryDir shared(base + u"/quarlo-linkchannel-XXXXXX"_s);
        QVERIFY(shared.isValid());
        const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(shared.path(), everyone));
        const QString program = shared.filePath(u"quarlo_linkpeer"_s);
        QVERIFY(QFile::copy(QStringLiteral(QUARLO_LINK_PEER), program));
        QVERIFY(QFile::setPermissions(program, everyone & ~QFileDevice::WriteOther));

        const QString name = shared.filePath(u"channel"_s);
        Peer other(
            peerArguments(name, {}), {},
            [] {
                const gid_t nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                    ::_exit(3);
            },
            program);
        if (const QString failure = other.startFailure(); !failure.isEmpty())
            QSKIP(qPrintable(
                u"the peer cannot be started as another user from %1: %2"_s.arg(program, failure)));
        QCOMPARE(other.nextLine(), u"listening"_s);
        QCOMPARE(forwardFromThread({firstLink}, name), std::optional(false));
        QCOMPARE(other.nextLine(1s), QString());
    }
#endif

#ifdef Q_OS_WIN
    // Pipe names are shared by all users of the machine: the name is the user's own.
    void theNameHoldsTheUsersSid()
    {
        QVERIFY2(QRegularExpression(u"^quarlo-downloader-S-1-5-[0-9-]+$"_s)
                     .match(LinkChannel::defaultServerName())
                     .hasMatch(),
                 qPrintable(LinkChannel::defaultServerName()));
    }
#endif

    void noRunningInstanceTakesTheLaunch()
    {
        QCOMPARE(forwardFromThread({firstLink}, uniqueServerName()), std::optional(false));
    }

    void aSecondChannelLeavesTheRunningOneAlone()
    {
        const QString name = uniqueServerName();
        LinkChannel running(name);
        QVERIFY(running.listen());
        QStringList received;
        record(running, received);

        LinkChannel second(name);
        QStringList secondEvents;
        record(second, secondEvents);
        QVERIFY(!second.listen());
        QCOMPARE(secondEvents, QStringList()); // another instance runs: no failure to report

        QCOMPARE(forwardFromThread({firstLink}, name), std::optional(true));
        QCOMPARE(received, QStringList{delivered(firstLink)});
    }

    void misbehavingConnectionsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("sent");

        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: quarlo\r\n\r\n");
        QTest::newRow("other magic") << QByteArray("QDL2" + framed("[]").mid(4));
        QTest::newRow("length over the limit") << framed("[]", LinkChannel::maximumMessageSize + 1);
        QTest::newRow("truncated") << framed("[\"quarlodl://download?tid=t1\"]").chopped(3);
        QTest::newRow("not JSON") << framed("quarlodl://download?tid=t1");
        QTest::newRow("JSON object") << framed("{\"arguments\":[]}");
        QTest::newRow("number among the arguments") << framed("[\"quarlodl://download?tid=t1\",7]");
        QTest::newRow("one byte over the limit") << messageOfPayloadSize(LinkChannel::maximumMessageSize + 1);
    }

    void misbehavingConnectionsAreDropped()
    {
        QFETCH(QByteArray, sent);
        const QString name = uniqueServerName();
        LinkChannel channel(name, 200ms);
        QVERIFY(channel.listen());
        QStringList received;
        record(channel, received);

        QLocalSocket peer;
        peer.connectToServer(name);
        QVERIFY(peer.waitForConnected(5000));
        peer.write(sent);
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, 10000);
        QCOMPARE(peer.readAll(), QByteArray()); // no acknowledgement
        QCOMPARE(received, QStringList());

        QCOMPARE(forwardFromThread({firstLink}, name), std::optional(true));
        QCOMPARE(received, QStringList{delivered(firstLink)});
    }

    void theLargestMessageIsTaken()
    {
        const QString name = uniqueServerName();
        LinkChannel channel(name);
        QVERIFY(channel.listen());
        QSignalSpy activations(&channel, &LinkChannel::activationRequested);

        QLocalSocket peer;
        peer.connectToServer(name);
        QVERIFY(peer.waitForConnected(5000));
        peer.write(messageOfPayloadSize(LinkChannel::maximumMessageSize));
        QTRY_COMPARE_WITH_TIMEOUT(peer.bytesAvailable(), 2, 10000);
        QCOMPARE(peer.readAll(), QByteArray("OK"));
        QCOMPARE(activations.size(), 1);
    }

    // The channel answers and leaves the closing to the launch: the server end of a Windows pipe
    // discards what the client has not read yet when it closes, and a launch that misses the
    // answer hands its links over a second time.
    void theLaunchClosesTheConnectionAfterTheAnswer()
    {
        const QString name = uniqueServerName();
        LinkChannel channel(name);
        QVERIFY(channel.listen());
        QStringList received;
        record(channel, received);

        QLocalSocket peer;
        peer.connectToServer(name);
        QVERIFY(peer.waitForConnected(5000));
        peer.write(framed(QJsonDocument(QJsonArray{firstLink}).toJson(QJsonDocument::Compact)));
        QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{delivered(firstLink)}, 10000);
        QTest::qWait(300);
        QCOMPARE(peer.state(), QLocalSocket::ConnectedState);
        QTRY_COMPARE_WITH_TIMEOUT(peer.bytesAvailable(), 2, 10000);
        QCOMPARE(peer.readAll(), QByteArray("OK"));
        peer.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(channel.findChildren<QLocalSocket *>().size(), 0, 10000);
        QCOMPARE(received, QStringList{delivered(firstLink)});
    }

    void launchesTooLargeToHandOverAreNotClaimed()
    {
        const QString name = uniqueServerName();
        LinkChannel channel(name);
        QVERIFY(channel.listen());
        QStringList received;
        record(channel, received);
        const QString huge = firstLink + QString(LinkChannel::maximumMessageSize, u'a');
        QCOMPARE(forwardFromThread({huge}, name), std::optional(false));
        QCOMPARE(received, QStringList());
    }

    // Between real processes: what the host does at every launch.
    void aSecondLaunchHandsOverToTheFirst()
    {
        const QString name = uniqueServerName();
        Peer first(peerArguments(name, {}));
        QCOMPARE(first.nextLine(), u"listening"_s);

        Peer second(peerArguments(name, {firstLink}));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.nextLine(), delivered(firstLink));

        Peer third(peerArguments(name, {}));
        QCOMPARE(third.exitCode(), 0);
        QCOMPARE(first.nextLine(), u"activate"_s); // and nothing came in between
    }

    void aFirstLaunchDeliversItsOwnLink()
    {
        Peer first(peerArguments(uniqueServerName(), {u"--minimized"_s, secondLink}));
        QCOMPARE(first.nextLine(), u"listening"_s);
        QCOMPARE(first.nextLine(), delivered(secondLink));
    }

    void misbehavingConnectionsDoNotDisturbLaterLaunches()
    {
        const QString name = uniqueServerName();
        Peer first(peerArguments(name, {}, 1000));
        QCOMPARE(first.nextLine(), u"listening"_s);

        QLocalSocket silent, garbage;
        silent.connectToServer(name);
        garbage.connectToServer(name);
        QVERIFY(silent.waitForConnected(5000) && garbage.waitForConnected(5000));
        garbage.write(QByteArray(4096, '\xff'));
        QVERIFY(garbage.waitForBytesWritten(5000));

        Peer second(peerArguments(name, {firstLink}));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.nextLine(), delivered(firstLink));

        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(garbage.state(), QLocalSocket::UnconnectedState, 10000);
        Peer third(peerArguments(name, {secondLink}));
        QCOMPARE(third.exitCode(), 0);
        QCOMPARE(first.nextLine(), delivered(secondLink));
    }

#ifdef Q_OS_UNIX
    void theSocketOfACrashedInstanceDoesNotBlockANewOne()
    {
        const QString name = uniqueServerName();
        {
            Peer crashed(peerArguments(name, {}));
            QCOMPARE(crashed.nextLine(), u"listening"_s);
            crashed.crash();
        }
        QVERIFY(QFile::exists(name));
        QCOMPARE(forwardFromThread({firstLink}, name), std::optional(false));

        Peer next(peerArguments(name, {secondLink}));
        QCOMPARE(next.nextLine(), u"listening"_s);
        QCOMPARE(next.nextLine(), delivered(secondLink));
        Peer launch(peerArguments(name, {firstLink}));
        QCOMPARE(launch.exitCode(), 0);
        QCOMPARE(next.nextLine(), delivered(firstLink));
    }

#endif
#if defined(Q_OS_UNIX) && defined(QUARLO_HOST_PROGRAM)
    // The program itself, with its own per-user server name, in a private runtime directory.
    // Its hand-over must come before any GUI: an unusable platform plugin would abort it.
    void theProgramHandsOverBeforeMakingAnyGui()
    {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        Peer first({u"--"_s}, environment);
        QCOMPARE(first.nextLine(), u"listening"_s);

        environment.insert(u"QT_QPA_PLATFORM"_s, u"no-such-platform"_s);
        for (const QStringList &arguments : {QStringList{firstLink}, QStringList()}) {
            QProcess program;
            program.setProcessEnvironment(environment);
            program.setProcessChannelMode(QProcess::ForwardedChannels);
            program.start(QStringLiteral(QUARLO_HOST_PROGRAM), arguments);
            QVERIFY(program.waitForFinished(20000));
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
        }
        QCOMPARE(first.nextLine(), delivered(firstLink));
        QCOMPARE(first.nextLine(), u"activate"_s);
    }

    // Qt acts on options of its own wherever they stand among the arguments it is given; a link
    // split at a quote can carry such options. The program gives Qt its name alone.
    void theProgramListensAsTheFirstInstance_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("a link") << QStringList{firstLink};
        QTest::newRow("Qt's options among the arguments") << QStringList{
            u"-platformpluginpath"_s, u"/nonexistent"_s, u"-platform"_s, u"no-such-platform"_s, firstLink};
    }

    void theProgramListensAsTheFirstInstance()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(QUARLO_HOST_PROGRAM), arguments);
        QVERIFY(program.waitForStarted());

        // Until it listens, no one takes the launch; then it must.
        const QDeadlineTimer limit(60s);
        int handedOver = -1;
        while (handedOver != 0 && !limit.hasExpired() && program.state() == QProcess::Running) {
            Peer launch({u"--forward-only"_s, u"--"_s, secondLink}, environment);
            handedOver = launch.exitCode();
            if (handedOver != 0)
                QTest::qWait(100);
        }
        QCOMPARE(handedOver, 0);
        QCOMPARE(program.state(), QProcess::Running);

        // A request to terminate closes the window as the user would: the page's session ends
        // and the program exits normally.
        program.terminate();
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
#endif
};

QTEST_GUILESS_MAIN(TestLinkChannel)
#include "test_linkchannel.moc"
