// The command line's console handling: the settings it changes go back at the end, and closing
// the console window asks for the same stop as Ctrl-C while the process is kept alive for it.
#include "console.h"
#include "interruptwatcher.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

using namespace quarlo::cli;
using namespace std::chrono_literals;
using Event = InterruptWatcher::ConsoleEvent;

namespace {

// A console as the restorer sees it; absent parts read as "no console".
struct FakeConsole {
    bool attached = true;
    bool outputIsConsole = true;
    unsigned codePage = 936;
    unsigned long mode = 0x3;

    ConsoleRestorer::Access access()
    {
        return {
            [this](unsigned *value) {
                *value = codePage;
                return attached;
            },
            [this](unsigned value) { codePage = value; },
            [this](unsigned long *value) {
                *value = mode;
                return attached && outputIsConsole;
            },
            [this](unsigned long value) { mode = value; },
        };
    }
};

} // namespace

class TestCliConsole : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theConsoleGetsItsSettingsBack()
    {
        FakeConsole console;
        {
            ConsoleRestorer restorer(console.access());
            console.codePage = 65001; // what the program sets for its UTF-8 output
            console.mode |= 0x4;      // and the escape sequences of the progress display
            // The second Ctrl-C exits at once, past every destructor: it restores first.
            restorer.restore();
            QCOMPARE(console.codePage, 936u);
            QCOMPARE(console.mode, 0x3ul);
            console.codePage = 65001;
        }
        QCOMPARE(console.codePage, 936u);
    }

    void onlyWhatWasReadIsPutBack()
    {
        FakeConsole console;
        console.outputIsConsole = false; // output redirected to a file: it has no console mode
        {
            ConsoleRestorer restorer(console.access());
            console.codePage = 65001;
            console.mode = 0x7;
        }
        QCOMPARE(console.codePage, 936u);
        QCOMPARE(console.mode, 0x7ul);
    }

    void ctrlCAsksForTheStopAndReturns()
    {
        InterruptWatcher watcher(nullptr, 10s);
        QSignalSpy interrupted(&watcher, &InterruptWatcher::interrupted);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(watcher.handleConsoleEvent(Event::interrupt));
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(interrupted.wait());
        QVERIFY(!watcher.closing());
        QVERIFY(!watcher.handleConsoleEvent(Event::other));
    }

    // The system ends the process as soon as the handler returns: the handler waits while the
    // event loop runs the stop.
    void closingAsksForTheStopAndHoldsTheProcess()
    {
        InterruptWatcher watcher(nullptr, 400ms);
        QSignalSpy interrupted(&watcher, &InterruptWatcher::interrupted);
        std::atomic<bool> returned = false;
        std::atomic<bool> handled = false;
        std::unique_ptr<QThread> handler(QThread::create([&] {
            handled = watcher.handleConsoleEvent(Event::close);
            returned = true;
        }));
        QElapsedTimer clock;
        clock.start();
        handler->start();
        QVERIFY(interrupted.wait());
        QVERIFY(watcher.closing());
        QCOMPARE(watcher.count(), 1);
        QVERIFY(!returned || clock.elapsed() >= 400);
        QTRY_VERIFY_WITH_TIMEOUT(returned, 10000);
        QVERIFY(clock.elapsed() >= 400);
        QVERIFY(handled);
        handler->wait();
    }
};

QTEST_GUILESS_MAIN(TestCliConsole)
#include "test_cli_console.moc"
