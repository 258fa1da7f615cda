// The host's platform parts: what the scheme's registration writes and removes, how Windows
// splits a launch's command line, which standard streams the console set-up leaves alone, where
// the main window's frame goes and how a failed start is told. The Windows cases run under wine
// too, against wine's registry, handles and windows.
#include "launcharguments.h"
#include "sleepguard.h"
#include "startupfailure.h"
#include "taskbarprogress.h"
#include "windowplacement.h"
#include "windows_console.h"
#include "windows_registration.h"
#include "windows_taskbar.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#ifdef Q_OS_WIN
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <string>
#include <thread>
#include <windows.h>
#endif

#ifdef QUARLO_HAVE_LOGIND
#include "logindinhibitor.h"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QStandardPaths>
#include <poll.h>
#include <unistd.h>
#endif

using namespace quarlo::host;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(quarlo::host::TaskbarJob)
Q_DECLARE_METATYPE(quarlo::host::TaskbarDisplay)
Q_DECLARE_METATYPE(quarlo::host::WindowPlacement)

namespace QTest {
template <> char *toString(const TaskbarDisplay &display)
{
    const QByteArray text = QByteArray::number(int(display.state)) + ' ' +
                            QByteArray::number(display.completed) + '/' + QByteArray::number(display.total);
    return qstrdup(text.constData());
}
} // namespace QTest

namespace {

const QString program = u"C:\\Users\\李 雷\\AppData\\Local\\Programs\\鲸梭快传\\quarlo_downloader.exe"_s;

#ifdef Q_OS_WIN
// A classes key of this run's own under HKCU, so that the test never touches the user's real
// registration; removed at the end.
class TestClassesKey
{
public:
    TestClassesKey() : m_root(u"Software\\QuarloTest-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }
    ~TestClassesKey() { RegDeleteTreeW(HKEY_CURRENT_USER, m_root.toStdWString().c_str()); }
    QString classes() const { return m_root + u"\\Classes"_s; }

private:
    QString m_root;
};

// A string value under HKCU, or a null text when there is none.
QString readString(const QString &key, const QString &name)
{
    const std::wstring path = key.toStdWString();
    const std::wstring valueName = name.toStdWString();
    wchar_t text[1024];
    DWORD bytes = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.isEmpty() ? nullptr : valueName.c_str(),
                     RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(text);
}
#endif

// Records what the guard asks of the system.
class FakeInhibitor final : public SleepInhibitor
{
public:
    explicit FakeInhibitor(QStringList &calls) : m_calls(calls) {}
    void hold() override { m_calls << u"hold"_s; }
    void release() override { m_calls << u"release"_s; }

private:
    QStringList &m_calls;
};

#ifdef QUARLO_HAVE_LOGIND
// logind's manager, as much of it as the inhibitor uses, on a bus of the test's own. Its answers
// wait until the test lets them go; each hands out the writing end of a pipe whose reading end
// the fake keeps, so that it sees when every copy of the descriptor has been closed.
class FakeLogind : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    explicit FakeLogind(QDBusConnection bus) : m_bus(std::move(bus)) {}
    ~FakeLogind() override
    {
        for (const int fd : std::as_const(m_readEnds))
            ::close(fd);
    }

    QList<QVariantList> calls;

    qsizetype waiting() const { return m_waiting.size(); }

    // Answers the oldest request waiting; returns the pipe's reading end.
    int answer()
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return -1;
        m_bus.send(m_waiting.takeFirst().createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]); // the reply carries its own copy
        m_readEnds << ends[0];
        return ends[0];
    }

    void refuse()
    {
        m_bus.send(m_waiting.takeFirst().createErrorReply(u"org.freedesktop.DBus.Error.AccessDenied"_s,
                                                          u"Permission denied"_s));
    }

    // Every copy of the writing end has been closed.
    static bool closed(int readEnd)
    {
        pollfd entry{readEnd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        calls << QVariantList{what, who, why, mode};
        setDelayedReply(true);
        m_waiting << message();
        return {};
    }

private:
    QDBusConnection m_bus;
    QList<QDBusMessage> m_waiting;
    QList<int> m_readEnds;
};

// A message bus of the test's own, with a connection for the fake logind and one for the
// inhibitor.
// Puts the fake on the bus where logind is found; false when the bus refuses it.
bool serveAsLogind(QDBusConnection &service, FakeLogind &logind)
{
    return service.registerObject(u"/org/freedesktop/login1"_s, &logind, QDBusConnection::ExportAllSlots) &&
           service.registerService(u"org.freedesktop.login1"_s);
}

class PrivateBus
{
public:
    PrivateBus()
    {
        m_daemon.start(QStandardPaths::findExecutable(u"dbus-daemon"_s),
                       {u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead())
            return;
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        for (const QString &name : std::as_const(m_names))
            QDBusConnection::disconnectFromBus(name);
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    bool running() const { return !m_address.isEmpty(); }
    QDBusConnection connect(const QString &name)
    {
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};
#endif

} // namespace

class TestHostPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The machine is kept awake from the first download that runs (waiting or transferring) until
    // none does, and let go when the guard ends while one still runs.
    void sleepGuardFollowsTheDownloads()
    {
        using S = TaskbarJob::State;
        QStringList calls;
        {
            SleepGuard guard(std::make_unique<FakeInhibitor>(calls));
            guard.update({});
            guard.update(
                {{1, S::done, 10, 10}, {2, S::paused, 1, 10}, {3, S::failed, 0, 10}, {4, S::cancelled}});
            QCOMPARE(calls, QStringList());
            guard.update({{1, S::done, 10, 10}, {5, S::waiting, 0, 10}});
            QCOMPARE(calls, QStringList{u"hold"_s});
            QVERIFY(guard.holding());
            // Still one running, whichever: nothing asked again.
            guard.update({{5, S::running, 1, 10}, {6, S::waiting, 0, 10}});
            guard.update({{5, S::done, 10, 10}, {6, S::running, 1, 10}, {7, S::paused, 1, 10}});
            QCOMPARE(calls, QStringList{u"hold"_s});
            // Only a paused one left: it may sleep.
            guard.update({{5, S::done, 10, 10}, {6, S::done, 10, 10}, {7, S::paused, 1, 10}});
            QCOMPARE(calls, (QStringList{u"hold"_s, u"release"_s}));
            QVERIFY(!guard.holding());
            guard.update({{7, S::paused, 1, 10}});
            QCOMPARE(calls.size(), 2);
            // Resumed, then the window closes while it runs.
            guard.update({{7, S::running, 2, 10}});
            QCOMPARE(calls.size(), 3);
        }
        QCOMPARE(calls, (QStringList{u"hold"_s, u"release"_s, u"hold"_s, u"release"_s}));

        // A guard that never held lets nothing go at its end.
        calls.clear();
        {
            SleepGuard guard(std::make_unique<FakeInhibitor>(calls));
            guard.update({{1, S::paused, 1, 10}});
        }
        QCOMPARE(calls, QStringList());
    }

#ifdef QUARLO_HAVE_LOGIND
    // logind is asked for a sleep inhibitor in block mode, its descriptor is kept while the
    // downloads run and closed when they end; a second batch asks again.
    void logindInhibitorHoldsAndReleases()
    {
        PrivateBus bus;
        QVERIFY(bus.running());
        QDBusConnection service = bus.connect(u"fake-logind"_s);
        FakeLogind logind(service);
        QVERIFY(serveAsLogind(service, logind));
        LogindInhibitor inhibitor(bus.connect(u"inhibitor"_s));

        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        QCOMPARE(logind.calls.first(),
                 (QVariantList{u"sleep"_s, u"鲸梭快传"_s, u"正在下载文件"_s, u"block"_s}));
        // A second wish while the first is on its way asks nothing more.
        inhibitor.hold();
        const int first = logind.answer();
        QTRY_VERIFY(inhibitor.held());
        QVERIFY(!FakeLogind::closed(first));
        inhibitor.release();
        QVERIFY(!inhibitor.held());
        QTRY_VERIFY(FakeLogind::closed(first));

        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        const int second = logind.answer();
        QTRY_VERIFY(inhibitor.held());
        QCOMPARE(logind.calls.size(), 2);
        QVERIFY(!FakeLogind::closed(second));
    }

    // The downloads end while logind's answer is on its way: the descriptor it brings is closed
    // at once. Ending with the answer still out holds nothing either.
    void logindAnswerAfterTheDownloadsEnded()
    {
        PrivateBus bus;
        QVERIFY(bus.running());
        QDBusConnection service = bus.connect(u"fake-logind"_s);
        FakeLogind logind(service);
        QVERIFY(serveAsLogind(service, logind));
        LogindInhibitor inhibitor(bus.connect(u"inhibitor"_s));

        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        inhibitor.release();
        const int late = logind.answer();
        QTRY_VERIFY(FakeLogind::closed(late));
        QVERIFY(!inhibitor.held());

        // Released and wanted again while the answer is out: that answer is kept.
        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        inhibitor.release();
        inhibitor.hold();
        const int kept = logind.answer();
        QTRY_VERIFY(inhibitor.held());
        QVERIFY(!FakeLogind::closed(kept));
        QCOMPARE(logind.calls.size(), 2);

        // logind refuses: nothing held, and the next batch asks again.
        inhibitor.release();
        QTRY_VERIFY(FakeLogind::closed(kept));
        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        logind.refuse();
        QTRY_VERIFY(!inhibitor.asking());
        QVERIFY(!inhibitor.held());
        inhibitor.release();
        inhibitor.hold();
        QTRY_COMPARE(logind.waiting(), 1);
        {
            LogindInhibitor ending(bus.connect(u"ending"_s));
            ending.hold();
            QTRY_COMPARE(logind.waiting(), 2);
        }
        logind.answer();
        const int orphan = logind.answer();
        QTRY_VERIFY(FakeLogind::closed(orphan));
    }

    // No logind on the bus, or no bus at all: nothing is held and nothing fails.
    void logindAbsent()
    {
        PrivateBus bus;
        QVERIFY(bus.running());
        LogindInhibitor inhibitor(bus.connect(u"inhibitor"_s));
        inhibitor.hold();
        QTRY_VERIFY(!inhibitor.asking());
        QVERIFY(!inhibitor.held());
        inhibitor.release();

        LogindInhibitor nowhere(QDBusConnection::connectToBus(u"unix:path=/nonexistent/bus"_s, u"nowhere"_s));
        nowhere.hold();
        QVERIFY(!nowhere.asking());
        nowhere.release();
        QVERIFY(!nowhere.held());
        QDBusConnection::disconnectFromBus(u"nowhere"_s);
    }
#endif

    // The overall progress on the taskbar follows a batch of downloads: it grows while they go on,
    // keeps those of the batch that have ended, turns yellow while all that are left are paused
    // and red after a failure, and clears when the batch ends, saying whether all was saved.
    void taskbarProgressFollowsABatch()
    {
        using S = TaskbarJob::State;
        using D = TaskbarDisplay::State;
        TaskbarProgress progress;
        QCOMPARE(progress.update({}).display, TaskbarDisplay{});
        // A file saved before anything runs now is no part of what the bar shows.
        const TaskbarJob before{1, S::done, 10, 10};
        QCOMPARE(progress.update({before}).display, TaskbarDisplay{});
        QVERIFY(!progress.update({before}).allDone);

        TaskbarProgress::Step step =
            progress.update({before, {2, S::running, 25, 100}, {3, S::waiting, 0, 300}});
        QCOMPARE(step.display, (TaskbarDisplay{D::normal, 25, 400}));
        // One is saved: it still counts, so the bar does not go back.
        step = progress.update({before, {2, S::done, 100, 100}, {3, S::running, 50, 300}});
        QCOMPARE(step.display, (TaskbarDisplay{D::normal, 150, 400}));
        QVERIFY(!step.allDone);
        step = progress.update({before, {2, S::done, 100, 100}, {3, S::paused, 60, 300}});
        QCOMPARE(step.display, (TaskbarDisplay{D::paused, 160, 400}));
        // A download added while the batch lasts joins it.
        step = progress.update(
            {before, {2, S::done, 100, 100}, {3, S::paused, 60, 300}, {4, S::waiting, 0, 100}});
        QCOMPARE(step.display, (TaskbarDisplay{D::normal, 160, 500}));
        step = progress.update(
            {before, {2, S::done, 100, 100}, {3, S::running, 70, 300}, {4, S::failed, 0, 100}});
        QCOMPARE(step.display, (TaskbarDisplay{D::error, 170, 500}));
        // Cancelled: it leaves the batch, and with it the red.
        step = progress.update(
            {before, {2, S::done, 100, 100}, {3, S::running, 70, 300}, {4, S::cancelled, 0, 100}});
        QCOMPARE(step.display, (TaskbarDisplay{D::normal, 170, 400}));
        // The last one is saved: cleared, and everything of the batch was saved.
        const QList<TaskbarJob> end{
            before, {2, S::done, 100, 100}, {3, S::done, 300, 300}, {4, S::cancelled, 0, 100}};
        step = progress.update(end);
        QCOMPARE(step.display, TaskbarDisplay{});
        QVERIFY(step.allDone);
        // Once.
        QVERIFY(!progress.update(end).allDone);
        // A failed one resumed begins a batch of its own.
        step = progress.update({before, {2, S::done, 100, 100}, {5, S::failed, 5, 50}});
        QCOMPARE(step.display, TaskbarDisplay{});
        QVERIFY(!step.allDone);
        step = progress.update({before, {2, S::done, 100, 100}, {5, S::waiting, 5, 50}});
        QCOMPARE(step.display, (TaskbarDisplay{D::normal, 5, 50}));
    }

    void taskbarProgressEnds_data()
    {
        QTest::addColumn<QList<TaskbarJob>>("running");
        QTest::addColumn<QList<TaskbarJob>>("ended");
        QTest::addColumn<TaskbarDisplay>("whileRunning");
        QTest::addColumn<bool>("allDone");
        using S = TaskbarJob::State;
        using D = TaskbarDisplay::State;
        QTest::newRow("a failure is not all done")
            << QList<TaskbarJob>{{1, S::running, 5, 10}, {2, S::waiting, 0, 10}}
            << QList<TaskbarJob>{{1, S::done, 10, 10}, {2, S::failed, 3, 10}}
            << TaskbarDisplay{D::normal, 5, 20} << false;
        QTest::newRow("all cancelled is not all done")
            << QList<TaskbarJob>{{1, S::running, 5, 10}} << QList<TaskbarJob>{{1, S::cancelled, 5, 10}}
            << TaskbarDisplay{D::normal, 5, 10} << false;
        QTest::newRow("the list replaced (another card)")
            << QList<TaskbarJob>{{1, S::running, 5, 10}} << QList<TaskbarJob>{}
            << TaskbarDisplay{D::normal, 5, 10} << false;
        QTest::newRow("empty files: no measure, still all done")
            << QList<TaskbarJob>{{1, S::running, 0, 0}, {2, S::waiting, 0, 0}}
            << QList<TaskbarJob>{{1, S::done, 0, 0}, {2, S::done, 0, 0}}
            << TaskbarDisplay{D::indeterminate, 0, 0} << true;
        QTest::newRow("counts kept within the sizes")
            << QList<TaskbarJob>{{1, S::running, 50, 10}, {2, S::running, -4, -1}}
            << QList<TaskbarJob>{{1, S::done, 10, 10}, {2, S::done, 0, 0}}
            << TaskbarDisplay{D::normal, 10, 10} << true;
    }

    void taskbarProgressEnds()
    {
        QFETCH(QList<TaskbarJob>, running);
        QFETCH(QList<TaskbarJob>, ended);
        QFETCH(TaskbarDisplay, whileRunning);
        QFETCH(bool, allDone);
        TaskbarProgress progress;
        QCOMPARE(progress.update(running).display, whileRunning);
        const TaskbarProgress::Step step = progress.update(ended);
        QCOMPARE(step.display, TaskbarDisplay{});
        QCOMPARE(step.allDone, allDone);
    }

    // The main window's frame on a monitor of each DPI: every product cut toward zero, so that
    // 12.5 is 12 and 1.5 pixels never grow into 2.
    void theFrameScalesWithTheMonitor_data()
    {
        QTest::addColumn<WindowPlacement>("placement");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<QRect>("frame");
        const WindowPlacement main = mainWindowPlacement;
        QTest::newRow("96 dpi, 100 %") << main << 96 << QRect(10, 10, 1280, 720);
        QTest::newRow("120 dpi, 125 %") << main << 120 << QRect(12, 12, 1600, 900);
        QTest::newRow("144 dpi, 150 %") << main << 144 << QRect(15, 15, 1920, 1080);
        QTest::newRow("168 dpi, 175 %") << main << 168 << QRect(17, 17, 2240, 1260);
        QTest::newRow("192 dpi, 200 %") << main << 192 << QRect(20, 20, 2560, 1440);
        QTest::newRow("288 dpi, 300 %") << main << 288 << QRect(30, 30, 3840, 2160);
        // 110 / 96 = 1.1458…: the fractions go, and 825 stays 825.
        QTest::newRow("110 dpi") << main << 110 << QRect(11, 11, 1466, 825);
        QTest::newRow("a negative origin is cut toward zero too")
            << WindowPlacement{QPoint(-10, -3), QSize(101, 1)} << 120 << QRect(-12, -3, 126, 1);
    }

    void theFrameScalesWithTheMonitor()
    {
        QFETCH(WindowPlacement, placement);
        QFETCH(int, dpi);
        QFETCH(QRect, frame);
        QCOMPARE(scaledFrame(placement, dpi), frame);
    }

    void theFrameFitsTheWorkArea_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("workArea");
        QTest::addColumn<QRect>("fitted");
        const QRect fullHd(0, 0, 1920, 1032); // 1920x1080 above a 48-pixel taskbar
        QTest::newRow("fits: unchanged") << QRect(12, 12, 1600, 900) << fullHd << QRect(12, 12, 1600, 900);
        QTest::newRow("150 % on 1920x1080")
            << QRect(15, 15, 1920, 1080) << fullHd << QRect(15, 15, 1808, 1017);
        QTest::newRow("100 % on 1280x720")
            << QRect(10, 10, 1280, 720) << QRect(0, 0, 1280, 680) << QRect(10, 10, 1191, 670);
        QTest::newRow("only too wide")
            << QRect(10, 10, 1280, 720) << QRect(0, 0, 1200, 1000) << QRect(10, 10, 1190, 669);
        QTest::newRow("a taskbar on top")
            << QRect(10, 10, 1280, 720) << QRect(0, 40, 1920, 1040) << QRect(10, 40, 1280, 720);
        QTest::newRow("a second monitor to the right")
            << QRect(1930, 10, 1280, 720) << QRect(1920, 0, 1280, 1024) << QRect(1930, 10, 1270, 714);
    }

    void theFrameFitsTheWorkArea()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, workArea);
        QFETCH(QRect, fitted);
        QCOMPARE(fittedFrame(frame, workArea), fitted);
        QVERIFY(workArea.contains(fittedFrame(frame, workArea)));
    }

    // A start that fails says why in the log everywhere, and on Windows in a message box that
    // the user has to dismiss (a program started from the desktop has no console).
    void aFailedStartIsReported()
    {
        const QString message = u"程序的界面文件缺失或已损坏，无法启动。"_s;
        QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
#ifdef Q_OS_WIN
        // The box blocks this thread until it is answered: another thread finds it by its
        // caption, reads it and presses its button, as the user would. A box it cannot find by
        // its caption is dismissed all the same after a while, so that the test fails, not hangs.
        QString shownText;
        bool found = false;
        std::thread user([&] {
            const std::wstring caption = startupFailureCaption().toStdWString();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            HWND box = nullptr;
            while (!box && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                box = FindWindowW(L"#32770", caption.c_str());
            }
            found = box != nullptr;
            if (!box)
                box = FindWindowW(L"#32770", nullptr);
            wchar_t text[512] = {};
            GetDlgItemTextW(box, 0xffff, text, 512); // the id of a message box's text
            shownText = QString::fromWCharArray(text);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        reportStartupFailure(message);
        user.join();
        QVERIFY(found);
        QCOMPARE(shownText, message);
#else
        reportStartupFailure(message);
#endif
    }

    void theRegistrationNamesTheProgramForIconAndCommand()
    {
        const QList<RegistryValue> values = schemeRegistration(program, u"Software\\Classes"_s);
        const QString quoted = u'"' + program + u'"';
        QCOMPARE(values, (QList<RegistryValue>{
                             {u"Software\\Classes\\quarlodl"_s, QString(), u"URL:鲸梭快传"_s},
                             {u"Software\\Classes\\quarlodl"_s, u"URL Protocol"_s, QString()},
                             {u"Software\\Classes\\quarlodl\\DefaultIcon"_s, QString(), quoted + u",0"_s},
                             {u"Software\\Classes\\quarlodl\\shell\\open\\command"_s, QString(),
                              quoted + u" \"%1\""_s},
                         }));
    }

    void onlyACommandThatStartsThisProgramIsOurs_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("ours");
        const QString quoted = u'"' + program + u'"';
        QTest::newRow("this program") << quoted + u" \"%1\""_s << true;
        QTest::newRow("this program, other case") << quoted.toUpper() + u" \"%1\""_s << true;
        QTest::newRow("another copy")
            << u"\"D:\\Portable\\鲸梭快传\\quarlo_downloader.exe\" \"%1\""_s << false;
        QTest::newRow("a longer name") << u'"' + program + u".bak\" \"%1\""_s << false;
        QTest::newRow("unquoted") << program + u" \"%1\""_s << false;
        QTest::newRow("more arguments") << quoted + u" --evil \"%1\""_s << false;
        QTest::newRow("empty") << QString() << false;
    }

    void onlyACommandThatStartsThisProgramIsOurs()
    {
        QFETCH(QString, command);
        QFETCH(bool, ours);
        QCOMPARE(commandStartsProgram(command, program), ours);
    }

#ifdef Q_OS_WIN
    // The thread's execution state asks for the system (not the display) while held, and for
    // nothing once released. Each call answers the state before it.
    void executionStateIsSetAndCleared()
    {
        const std::unique_ptr<SleepInhibitor> inhibitor = systemSleepInhibitor();
        inhibitor->hold();
        QCOMPARE(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
                 EXECUTION_STATE(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
        inhibitor->release();
        QCOMPARE(SetThreadExecutionState(ES_CONTINUOUS), EXECUTION_STATE(ES_CONTINUOUS));
    }

    // A browser passes the link in the quotes of "%1", but Windows' splitting ends a quoted
    // argument at a quote inside the link: what follows becomes arguments of its own. The
    // program's path is never among the arguments, and an unpaired surrogate arrives empty.
    void theCommandLineIsSplitAsWindowsDoes_data()
    {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("arguments");
        const QString start = u"\"C:\\Program Files\\Q\\quarlo_downloader.exe\" "_s;
        QTest::newRow("a link") << start + u"\"quarlodl://download?tid=a\""_s
                                << QStringList{u"quarlodl://download?tid=a"_s};
        QTest::newRow("a quote in the link")
            << start + u"\"quarlodl://download?tid=a\" -platformpluginpath \\\\evil\\x\""_s
            << QStringList{u"quarlodl://download?tid=a"_s, u"-platformpluginpath"_s, u"\\\\evil\\x"_s};
        QTest::newRow("no arguments") << start << QStringList();
        QTest::newRow("an unpaired surrogate")
            << start + QString(QChar(0xd800)) + u" \"quarlodl://download?tid=b\""_s
            << QStringList{QString(), u"quarlodl://download?tid=b"_s};
    }

    void theCommandLineIsSplitAsWindowsDoes()
    {
        QFETCH(QString, commandLine);
        QFETCH(QStringList, arguments);
        const std::wstring text = commandLine.toStdWString();
        QCOMPARE(splitCommandLine(text.c_str()), arguments);
    }

    void registrationWritesTheValuesAndUnregistrationOnlyOurs()
    {
        TestClassesKey key;
        QVERIFY(registerScheme(program, key.classes()));
        for (const RegistryValue &value : schemeRegistration(program, key.classes()))
            QCOMPARE(readString(value.key, value.name), value.data);

        const QString commandKey = key.classes() + u"\\quarlodl\\shell\\open\\command"_s;
        // Another copy of the program leaves this one's registration alone.
        QVERIFY(unregisterScheme(u"D:\\Portable\\quarlo_downloader.exe"_s, key.classes()));
        QCOMPARE(readString(commandKey, QString()), u'"' + program + u"\" \"%1\""_s);

        // The same program, its path written in another case, removes it whole.
        QVERIFY(unregisterScheme(program.toUpper(), key.classes()));
        QVERIFY(readString(commandKey, QString()).isNull());
        HKEY scheme = nullptr;
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER,
                               QString(key.classes() + u"\\quarlodl"_s).toStdWString().c_str(), 0, KEY_READ,
                               &scheme),
                 LSTATUS(ERROR_FILE_NOT_FOUND));
        // Nothing left to remove is no failure.
        QVERIFY(unregisterScheme(program, key.classes()));
    }

    void aSchemeOfAnotherProgramIsKept()
    {
        TestClassesKey key;
        QVERIFY(registerScheme(u"C:\\Other\\other.exe"_s, key.classes()));
        QVERIFY(unregisterScheme(program, key.classes()));
        QCOMPARE(readString(key.classes() + u"\\quarlodl\\shell\\open\\command"_s, QString()),
                 u"\"C:\\Other\\other.exe\" \"%1\""_s);
    }

    // "> log.txt", "2> NUL" and a pipe must stay where the user sent them; only a stream that
    // leads nowhere is bound to the console.
    void redirectedStreamsAreRecognised()
    {
        QCOMPARE(streamTarget(nullptr), StreamTarget::none);
        QCOMPARE(streamTarget(INVALID_HANDLE_VALUE), StreamTarget::none);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::wstring logPath = QDir::toNativeSeparators(folder.filePath(u"log.txt"_s)).toStdWString();
        const HANDLE file = CreateFileW(logPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(file != INVALID_HANDLE_VALUE);
        QCOMPARE(streamTarget(file), StreamTarget::redirected);
        CloseHandle(file);

        // NUL is a character device like a console, but has no console mode.
        const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
        QVERIFY(nul != INVALID_HANDLE_VALUE);
        QCOMPARE(streamTarget(nul), StreamTarget::redirected);
        CloseHandle(nul);

        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        QVERIFY(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
        QCOMPARE(streamTarget(writeEnd), StreamTarget::redirected);
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
    }

    // The console the program was started from: Ctrl-C and Ctrl-Break there leave it running;
    // closing that console closes the window on the event loop, while the system, which ends the
    // process as soon as the handler returns, is held off. The system calls the handler on a
    // thread of its own.
    void consoleEventsLeaveInterruptsAndCloseInOrder()
    {
        using namespace std::chrono_literals;
        int closes = 0;
        QThread *closedOn = nullptr;
        ConsoleEvents events(
            [&] {
                ++closes;
                closedOn = QThread::currentThread();
            },
            2s);
        QVERIFY(events.handle(CTRL_C_EVENT));
        QVERIFY(events.handle(CTRL_BREAK_EVENT));
        QVERIFY(!events.handle(CTRL_LOGOFF_EVENT));
        QCoreApplication::processEvents();
        QCOMPARE(closes, 0);

        std::atomic<bool> returned = false;
        bool taken = false;
        QElapsedTimer held;
        held.start();
        std::thread system([&] {
            taken = events.handle(CTRL_CLOSE_EVENT);
            returned = true;
        });
        QTRY_COMPARE(closes, 1);
        QCOMPARE(closedOn, QThread::currentThread());
        QVERIFY2(!returned, "the system was let end the process before the program could");
        system.join();
        QVERIFY(taken);
        QVERIFY(held.elapsed() >= 1900);
        QCOMPARE(closes, 1);
    }

    // The frame, not only the client area, gets the placement, on the monitor nearest to its
    // origin; the window stays hidden. (The main window's own size may exceed the screen the test
    // runs on, which Windows then shrinks; a smaller placement shows the same.)
    void theWholeFrameIsPlaced()
    {
        const HWND window =
            CreateWindowExW(0, L"STATIC", L"quarlo placement test", WS_OVERLAPPEDWINDOW, 200, 150, 300, 200,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        QVERIFY(window);
        const WindowPlacement placement{QPoint(10, 10), QSize(400, 300)};
        const int dpi = monitorDpiAt(placement.origin);
        QVERIFY2(dpi >= 96, QByteArray::number(dpi).constData());
        placeWindowFrame(quintptr(window), placement);
        RECT frame = {};
        QVERIFY(GetWindowRect(window, &frame));
        QCOMPARE(QRect(frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top),
                 scaledFrame(placement, dpi));
        RECT client = {};
        QVERIFY(GetClientRect(window, &client));
        QVERIFY(client.right - client.left < frame.right - frame.left); // the frame is around it
        QVERIFY(!IsWindowVisible(window));
        DestroyWindow(window);
    }

    // The taskbar button's calls on a window of the system's own, and the system's message that
    // the button has been made (again). Wine's taskbar shows no progress: here they must only
    // work without failing or blocking; what the bar looks like shows on Windows alone.
    void taskbarButtonTakesEveryDisplay()
    {
        const HWND window = CreateWindowExW(0, L"STATIC", L"quarlo taskbar test", WS_OVERLAPPEDWINDOW, 0, 0,
                                            200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        QVERIFY(window);
        {
            TaskbarButton button{quintptr(window)};
            using D = TaskbarDisplay::State;
            for (const TaskbarDisplay &display :
                 {TaskbarDisplay{D::normal, 1, 4}, TaskbarDisplay{D::paused, 2, 4},
                  TaskbarDisplay{D::error, 2, 4}, TaskbarDisplay{D::indeterminate, 0, 0},
                  TaskbarDisplay{D::normal, 0, 0}, TaskbarDisplay {}})
                button.show(display);
            button.show({D::normal, 3, 4});
            QVERIFY(PostMessageW(window, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0));
            QCoreApplication::processEvents();
            SetForegroundWindow(window);
            if (GetForegroundWindow() == window)
                QVERIFY(!button.flashUnlessInFront());
            ShowWindow(window, SW_MINIMIZE);
            if (GetForegroundWindow() != window)
                QVERIFY(button.flashUnlessInFront());
        }
        DestroyWindow(window);
    }
#endif
};

QTEST_GUILESS_MAIN(TestHostPlatform)
#include "test_host_platform.moc"
