// The speed limit on its own, with a clock of the test's: what it grants, when, and to whom.
#include "download/wire/ratelimiter.h"

#include <QTest>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace quarlo;
using namespace std::chrono;

namespace {

struct FakeClock {
    steady_clock::time_point now{seconds(1000)};
    RateLimiter::Clock clock()
    {
        return [this] { return now; };
    }
};

// Readers that ask in turn, each for `ask` bytes, and read what they were granted once its wait is
// over; the clock steps by `step`. Returns what each read in `span`.
std::vector<qint64> share(RateLimiter &limiter, FakeClock &clock, int readers, qint64 ask, milliseconds step,
                          milliseconds span)
{
    struct Reader {
        steady_clock::time_point readyAt;
        qint64 pending = 0;
        qint64 read = 0;
    };
    std::vector<Reader> states(readers, Reader{clock.now});
    const steady_clock::time_point end = clock.now + span;
    while (clock.now < end) {
        for (Reader &reader : states) {
            if (reader.readyAt > clock.now)
                continue;
            reader.read += std::exchange(reader.pending, 0);
            const RateLimiter::Grant grant = limiter.take(ask);
            reader.pending = grant.bytes;
            reader.readyAt = clock.now + grant.wait;
        }
        clock.now += step;
    }
    std::vector<qint64> got;
    for (Reader &reader : states) {
        got.push_back(reader.read);
        limiter.giveBack(reader.pending);
    }
    return got;
}

} // namespace

class TestRateLimiter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noLimitGrantsEverything()
    {
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        QVERIFY(!limiter.isLimited());
        QCOMPARE(limiter.take(1 << 30).bytes, qint64(1 << 30));
        QCOMPARE(limiter.take(1 << 30).wait, milliseconds::zero());
        QCOMPARE(limiter.take(0).bytes, qint64(0));
    }

    void heldOverTime_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<int>("readers");
        QTest::addColumn<qint64>("ask");
        QTest::addColumn<int>("stepMs");
        QTest::newRow("1 KiB/s, one reader, byte by byte") << qint64(1024) << 1 << qint64(1) << 1;
        QTest::newRow("500 KiB/s, one reader") << qint64(500 * 1024) << 1 << qint64(64 * 1024) << 1;
        QTest::newRow("10 MiB/s, four readers") << qint64(10 << 20) << 4 << qint64(256 * 1024) << 2;
        QTest::newRow("200 MiB/s, thirty-two readers") << qint64(200 << 20) << 32 << qint64(256 * 1024) << 1;
    }

    // Over 10 s the bytes granted are the rate's within what the bucket holds at the start.
    void heldOverTime()
    {
        QFETCH(qint64, rate);
        QFETCH(int, readers);
        QFETCH(qint64, ask);
        QFETCH(int, stepMs);
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(rate);
        const std::vector<qint64> got =
            share(limiter, clock, readers, ask, milliseconds(stepMs), seconds(10));
        qint64 total = 0;
        for (qint64 bytes : got)
            total += bytes;
        const qint64 burst = std::max<qint64>(rate / 10, 1);
        QVERIFY2(total <= rate * 10 + burst, qPrintable(QString::number(total)));
        QVERIFY2(total >= rate * 10 * 95 / 100, qPrintable(QString::number(total)));
    }

    void fairBetweenReaders_data()
    {
        QTest::addColumn<int>("readers");
        QTest::addColumn<qint64>("ask");
        QTest::newRow("two greedy readers") << 2 << qint64(1 << 30);
        QTest::newRow("eight readers, buffer-sized asks") << 8 << qint64(256 * 1024);
        QTest::newRow("thirty-two readers") << 32 << qint64(64 * 1024);
    }

    // Readers that ask equally get equal shares: the first to ask does not take the bucket whole.
    void fairBetweenReaders()
    {
        QFETCH(int, readers);
        QFETCH(qint64, ask);
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(50 << 20);
        const std::vector<qint64> got = share(limiter, clock, readers, ask, milliseconds(1), seconds(2));
        const auto [least, most] = std::minmax_element(got.begin(), got.end());
        QVERIFY(*least > 0);
        QVERIFY2(double(*most) / double(*least) < 1.1,
                 qPrintable(QStringLiteral("%1 / %2").arg(*most).arg(*least)));
    }

    // A reader that asks all the time does not starve one that asks seldom: grants are served in
    // the order they were asked for.
    void seldomReaderNotStarved()
    {
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(1 << 20);
        steady_clock::time_point greedyReady = clock.now;
        steady_clock::time_point seldomReady = clock.now;
        qint64 greedy = 0;
        qint64 seldom = 0;
        for (int ms = 0; ms < 10000; ++ms) {
            if (greedyReady <= clock.now) {
                const RateLimiter::Grant grant = limiter.take(1 << 20);
                greedy += grant.bytes;
                greedyReady = clock.now + grant.wait;
            }
            if (ms % 100 == 0 && seldomReady <= clock.now) {
                const RateLimiter::Grant grant = limiter.take(1 << 20);
                // Waits no longer than one grant of the other reader.
                QVERIFY2(grant.wait <= milliseconds(26), qPrintable(QString::number(grant.wait.count())));
                seldom += grant.bytes;
                seldomReady = clock.now + grant.wait;
            }
            clock.now += milliseconds(1);
        }
        QCOMPARE(seldom, qint64(100) * limiter.slice());
        QVERIFY(greedy + seldom <= 10 * (1 << 20) + 2 * (1 << 20) / 10);
    }

    void grantsAndWaits()
    {
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(80 * 1000); // a bucket of 8000 bytes, slices of 1000
        QCOMPARE(limiter.slice(), qint64(1000));
        for (int i = 0; i < 8; ++i) {
            const RateLimiter::Grant grant = limiter.take(1 << 20);
            QCOMPARE(grant.bytes, qint64(1000));
            QCOMPARE(grant.wait, milliseconds::zero());
        }
        QCOMPARE(limiter.take(300).bytes, qint64(300)); // a small ask takes what it asks
        // The bucket is empty: the next grants wait their turn, one after the other.
        QCOMPARE(limiter.take(1 << 20).wait, milliseconds(17)); // 1300 bytes at 80 bytes/ms
        QCOMPARE(limiter.take(1 << 20).wait, milliseconds(29));
        clock.now += milliseconds(29);
        QCOMPARE(limiter.take(1 << 20).wait, milliseconds(13));
    }

    void unusedGrantGoesBack()
    {
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(80 * 1000);
        for (int i = 0; i < 8; ++i)
            limiter.take(1 << 20);
        limiter.giveBack(600);
        QCOMPARE(limiter.take(600).wait, milliseconds::zero());
        limiter.giveBack(1 << 20); // never beyond the bucket
        for (int i = 0; i < 8; ++i)
            QCOMPARE(limiter.take(1 << 20).wait, milliseconds::zero());
        QVERIFY(limiter.take(1 << 20).wait > milliseconds::zero());
    }

    void changeTakesEffectAtOnce_data()
    {
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::newRow("slower") << qint64(100 << 20) << qint64(1 << 20);
        QTest::newRow("faster") << qint64(1 << 20) << qint64(100 << 20);
        QTest::newRow("from none") << qint64(0) << qint64(1 << 20);
        QTest::newRow("to none") << qint64(1 << 20) << qint64(0);
    }

    // Readers that are running follow a new rate from their next grant: the bytes of the next
    // second are the new rate's (plus at most one bucket of it).
    void changeTakesEffectAtOnce()
    {
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        FakeClock clock;
        RateLimiter limiter(clock.clock());
        limiter.setRate(before);
        share(limiter, clock, 3, 256 * 1024, milliseconds(1), seconds(1));
        limiter.setRate(after);
        QCOMPARE(limiter.rate(), after);
        qint64 total = 0;
        for (qint64 bytes : share(limiter, clock, 3, 256 * 1024, milliseconds(1), seconds(1)))
            total += bytes;
        if (after == 0) {
            QCOMPARE(total, qint64(3) * 256 * 1024 * 999);
            return;
        }
        QVERIFY2(total <= after + after / 10, qPrintable(QString::number(total)));
        QVERIFY2(total >= after * 95 / 100, qPrintable(QString::number(total)));
    }

    // Many threads take at once: every grant is counted once, so the debt is what they took.
    void threadsShareOneBucket()
    {
        FakeClock clock; // the clock stands still
        RateLimiter limiter(clock.clock());
        limiter.setRate(1000 * 1000); // a bucket of 100000 bytes, slices of 12500
        std::atomic<qint64> total{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < 1000; ++n)
                    total += limiter.take(4096).bytes;
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(total.load(), qint64(8) * 1000 * 4096);
        // 32768000 bytes granted against 100000 in the bucket: the next waits for the rest.
        QCOMPARE(limiter.take(1).wait, milliseconds(32669));
    }
};

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "test_ratelimiter.moc"
