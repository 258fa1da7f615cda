#include "async/anysignal.h"
#include "async/completion.h"
#include "async/delay.h"
#include "async/workthread.h"
#include "coro.h"

#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace quarlo;

class TestAsync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void completionWakesEveryWaiterOnce()
    {
        Completion done;
        int woken = 0;
        auto waiter = [&]() -> QCoro::Task<> {
            co_await done.wait();
            ++woken;
        };
        auto first = waiter();
        auto second = waiter();
        QCOMPARE(woken, 0);
        QTimer::singleShot(10ms, [&] { done.complete(); });
        test::run(std::move(first));
        test::run(std::move(second));
        QCOMPARE(woken, 2);
        done.complete(); // a second completion changes nothing
        QCOMPARE(woken, 2);
        test::run(waiter()); // waiting on a completed one does not suspend
        QCOMPARE(woken, 3);
    }

    void anySignalResumesOnFirstSignalOnly()
    {
        QTimer fast, slow;
        fast.setSingleShot(true);
        slow.setSingleShot(true);
        int resumed = 0;
        auto task = [&]() -> QCoro::Task<> {
            co_await AnySignal().on(&fast, &QTimer::timeout).on(&slow, &QTimer::timeout);
            ++resumed;
        };
        fast.start(5ms);
        slow.start(30ms);
        test::run(task());
        QCOMPARE(resumed, 1);
        QTest::qWait(50); // the slower signal must not reach the finished coroutine
        QCOMPARE(resumed, 1);
    }

    void anySignalResumesWhenSenderDies()
    {
        auto *sender = new QTimer;
        auto task = [&]() -> QCoro::Task<> { co_await AnySignal().on(sender, &QTimer::timeout); };
        QTimer::singleShot(5ms, [&] { delete sender; });
        test::run(task()); // finishes instead of hanging
    }

    void delayWaits()
    {
        QElapsedTimer clock;
        clock.start();
        test::run([]() -> QCoro::Task<> { co_await delay(20ms); }());
        QVERIFY(clock.elapsed() >= 19);
    }

    // A thread let go is not waited for: retire() returns while it still runs, and a later call
    // deletes it once it has ended.
    void aRetiredThreadIsDeletedOnceEndedWithoutWaitingForIt()
    {
        QSemaphore held;
        std::atomic<bool> ended{false};
        auto thread = std::make_unique<WorkThread>(WorkThread::Role::diskWriter, [&] {
            held.acquire();
            ended = true;
        });
        QVERIFY(thread->launch());
        const QPointer<QThread> watched = thread.get();
        WorkThread::retire(std::move(thread));
        QVERIFY(watched);
        QVERIFY(!ended); // still held: retire() did not wait for it
        WorkThread::retire(nullptr);
        QVERIFY(watched); // running threads are kept

        held.release();
        QTRY_VERIFY(ended);
        QTRY_VERIFY_WITH_TIMEOUT((WorkThread::retire(nullptr), !watched), 5000);
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "test_async.moc"
