// The download display: its lines as a pure function of the jobs, and a whole download shown on
// a pseudo-terminal (bars redrawn in place) and on a pipe (plain lines only).
#include "clifixture.h"
#include "clioutput.h"
#include "console.h"
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "errors.h"
#include "jobfeed.h"
#include "progressrender.h"
#include "terminalwriter.h"
#include "text/visibletext.h"

#include <QBuffer>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace quarlo;
using namespace quarlo::test;

// Checks the display from its smallest parts up to a running download. Labels, widths, elided
// names and frames are compared with literal text; a job feed reports to a recording listener; a
// terminal writer draws into a buffer that a small terminal model replays. The last two tests run
// the download command against the fixture's service, with its output going to a descriptor whose
// other end is drained by the same event loop. They then judge either the raw text or the rows the
// model ends up with.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// Makes a job's view without a queue or a transfer. The phase is fixed at transferring, and fields
// not set here, such as the error, keep their defaults.
JobView snapshot(const QString &name, DownloadState state, qint64 received, qint64 size, double speed)
{
    JobView job;
    job.name = name;
    job.state = state;
    job.phase = DownloadPhase::transferring;
    job.received = received;
    job.size = size;
    job.speed = speed;
    return job;
}

// Writes down what it is told of each job: "added 1", "state 2", "progress 1".
class JobEventLog : public cli::JobEvents
{
public:
    QStringList events;
    void jobAdded(const DownloadJob &job) override { events.append(QStringLiteral("added ") + job.fid); }
    void jobStateChanged(const DownloadJob &job) override
    {
        events.append(QStringLiteral("state ") + job.fid);
    }
    void jobProgressed(const DownloadJob &job) override
    {
        events.append(QStringLiteral("progress ") + job.fid);
    }
};

// Collects everything written to the other end of a pseudo-terminal or pipe, so that the writer
// never blocks on a full buffer.
class Drain
{
public:
    // Non-blocking mode is what lets read() loop until the descriptor is empty. On a blocking one
    // the last pass would wait for more bytes and hold up the event loop in which the writer runs.
    explicit Drain(int fd) : m_fd(fd), m_notifier(fd, QSocketNotifier::Read)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this] { read(); });
    }
    // Reads before answering, so the result does not depend on whether the notifier has fired yet.
    // The bytes stay in the store, which makes this fit for polling in QTRY_VERIFY.
    QByteArray text()
    {
        read();
        return m_bytes;
    }
    // What has come since the last take().
    QByteArray take()
    {
        read();
        return std::exchange(m_bytes, {});
    }

private:
    void read()
    {
        char buffer[4096];
        ssize_t n;
        // Ends on 0 at the end of the stream and on -1 when nothing is waiting, so one call takes
        // in whatever has arrived, however many buffers it fills.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_bytes.append(buffer, n);
    }
    int m_fd;
    QSocketNotifier m_notifier;
    QByteArray m_bytes;
};

// What a terminal keeps of the bytes it is sent: every line, scrollback included, with the screen
// as its last rows. It follows what the writer uses (text, CR, LF, cursor up, erase line, erase
// below) and, on a resize, rewraps its lines to the new width as most terminals now do. The
// cursor cannot go above the screen's top row, which is how copies of a frame taller than the
// screen pile up in the scrollback.
class Screen
{
public:
    explicit Screen(int rows) : m_rows(rows) {}

    // Knows no width and so does not wrap: a row longer than the window stays one entry of m_lines
    // until resize() splits it.
    void feed(const QByteArray &bytes)
    {
        const QString text = QString::fromUtf8(bytes);
        static const QRegularExpression escape(QStringLiteral("^\x1b\\[([0-9]*)([A-Za-z])"));
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\x1b')) {
                const QRegularExpressionMatch match = escape.match(QStringView(text).mid(i));
                // In a helper QVERIFY2 returns from the helper alone: the test is marked as
                // failed, but its caller carries on with the rest of the text unread.
                QVERIFY2(match.hasMatch(), qPrintable(text.mid(i, 10)));
                // A missing or zero number counts as one: ESC[A goes up one row, ESC[2A two.
                const int count = std::max(1, match.captured(1).toInt());
                const QChar command = match.captured(2).at(0);
                if (command == QLatin1Char('A'))
                    m_row = std::max(m_top, m_row - count);
                else if (command == QLatin1Char('K'))
                    line().clear();
                else if (command == QLatin1Char('J')) {
                    // line() has just made sure that the cursor's row exists, so the resize below
                    // can drop the rows under it but cannot add any.
                    line().truncate(m_column);
                    m_lines.resize(m_row + 1);
                }
                // The loop's own ++i takes the last step. For ESC[2A, four characters long, i
                // moves on by 3 here and by 1 there.
                i += match.capturedLength() - 1;
            } else if (c == QLatin1Char('\r')) {
                m_column = 0;
            } else if (c == QLatin1Char('\n')) {
                m_column = 0;
                ++m_row;
                // On a screen of 24 rows with its top at 0, reaching row 24 moves the top to 1.
                // Row 0 is then scrollback, out of reach of a cursor-up.
                if (m_row - m_top == m_rows)
                    ++m_top;
            } else {
                // A character replaces the rest of the row and not one cell: "abc", a carriage
                // return and "x" leave "x". The column counts UTF-16 units, so that left() can cut
                // with it.
                line() = line().left(m_column) + c;
                m_column = line().size();
            }
        }
    }

    void resize(int columns)
    {
        QStringList rewrapped;
        int row = 0;
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            // A cursor inside a line that gets split lands on the first of its pieces.
            if (i == m_row)
                row = int(rewrapped.size());
            QString rest = m_lines.at(i);
            // The body runs at least once, so that an empty line still yields a row and the rows
            // below it keep their distance.
            do {
                // Starting at one character guarantees progress even where a wide one exceeds the
                // whole width; otherwise the loop would not end.
                qsizetype take = 1;
                while (take < rest.size() && cli::displayWidth(rest.left(take + 1)) <= columns)
                    ++take;
                rewrapped.append(rest.left(take));
                rest = rest.mid(take);
            } while (!rest.isEmpty());
        }
        // After a line feed the cursor may stand below the last stored row. It keeps that
        // distance: with 4 rows stored, the cursor on row 4 and 5 rows after wrapping, it goes to
        // row 5.
        if (m_row >= m_lines.size())
            row = int(rewrapped.size()) + (m_row - int(m_lines.size()));
        // The screen keeps its top line while the cursor stays on it.
        m_top = std::max(m_top, row - (m_rows - 1));
        m_lines = rewrapped;
        m_row = row;
    }

    // Every line that holds text, scrollback included.
    QStringList lines() const
    {
        // Blank rows are left out, so the row where the cursor waits after a final line feed does
        // not upset comparisons.
        QStringList shown;
        for (const QString &line : m_lines) {
            if (!line.isEmpty())
                shown.append(line);
        }
        return shown;
    }
    qsizetype count(const QString &part) const
    {
        // Counts rows and not occurrences; a part that wrapping has split over two rows is not
        // found.
        const QStringList all = lines();
        return std::count_if(all.cbegin(), all.cend(),
                             [&](const QString &line) { return line.contains(part); });
    }

private:
    QString &line()
    {
        // A line feed moves m_row without storing anything, so the missing rows are filled in when
        // the cursor's row is first needed.
        while (m_lines.size() <= m_row)
            m_lines.append(QString());
        return m_lines[m_row];
    }

    int m_rows;
    QStringList m_lines;
    // Rows count from the oldest line of the scrollback, not from the top of the screen. m_top is
    // the first row still on the screen, and the cursor stays between it and m_top + m_rows - 1.
    int m_row = 0;
    int m_column = 0;
    int m_top = 0;
};

} // namespace

class TestCliProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The pseudo-terminals here stand for a terminal that follows cursor codes, whatever
        // (if anything) the test runs in.
        qputenv("TERM", "xterm-256color");
    }

    void eta_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("label");
        // The speed is zero here and in the next row, so what is left decides: nothing left is
        // 00:00, while bytes without speed give no estimate.
        QTest::newRow("nothing left") << qint64(0) << 0.0 << "00:00";
        QTest::newRow("standing still") << qint64(10) << 0.0 << "--:--";
        // One byte at 1000 bytes per second takes 0.001 s. Rounding down would show 00:00, the
        // label for nothing left.
        QTest::newRow("a part of a second rounds up") << qint64(1) << 1000.0 << "00:01";
        QTest::newRow("minutes") << qint64(65 * 1000) << 1000.0 << "01:05";
        // 3723 s are 3600 + 120 + 3, and the hour appears without a leading zero.
        QTest::newRow("hours") << qint64(3723) << 1.0 << "1:02:03";
        // One byte at this speed would take 1e9 seconds, which is shown like no estimate.
        QTest::newRow("beyond sense") << qint64(1) << 1e-9 << "--:--";
    }

    void eta()
    {
        QFETCH(qint64, remaining);
        QFETCH(double, speed);
        QFETCH(QString, label);
        QCOMPARE(cli::etaLabel(remaining, speed), label);
    }

    void widths_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::newRow("ASCII") << QStringLiteral("movie.mkv") << 9;
        QTest::newRow("CJK and full-width letters") << QStringLiteral("文档Ａ") << 6;
        // The syllable block takes 2 columns. Of the three jamo the leading consonant takes 2, and
        // the vowel and final consonant join it at no width.
        QTest::newRow("Hangul syllables and conjoining jamo") << QStringLiteral("한\u1100\u1161\u11A8") << 4;
        QTest::newRow("emoji beyond the faces block") << QStringLiteral("🚀🤔🥝🧩") << 8;
        QTest::newRow("combining marks") << QStringLiteral("e\u0301a\u0308\u20DD") << 2;
        // The pair makes 2 columns together, so a flag is no wider than another emoji.
        QTest::newRow("flag: two regional indicators") << QStringLiteral("🇨🇳") << 2;
        QTest::newRow("text symbol with the emoji selector") << QStringLiteral("\u2764\uFE0F") << 2;
        // Some terminals draw the pair as one picture of 2 columns, others as two pictures.
        // Counting 4 keeps the line within its width on both.
        QTest::newRow("skin tone: the sum of both") << QStringLiteral("👍🏽") << 4;
        QTest::newRow("ZWJ sequence: the sum of its pictures") << QStringLiteral("👨\u200D👩\u200D👧") << 6;
        // The override becomes the 8 characters <U+202E> and the escape one control picture: 1 + 8
        // + 1 + 1 = 11.
        QTest::newRow("text made visible") << visibleText(u"a\u202Eb\x1b") << 11;
    }

    void widths()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QCOMPARE(cli::displayWidth(text), width);
    }

    void elideKeepsGraphemeClustersWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("elided");
        QTest::newRow("fits") << QStringLiteral("文档") << 4 << QStringLiteral("文档");
        // One character and the ellipsis take 3 columns; a second character would make 5, so the
        // fourth column stays free.
        QTest::newRow("wide character not halved") << QStringLiteral("长长长") << 4 << QStringLiteral("长…");
        QTest::newRow("mark stays on its letter")
            << QStringLiteral("e\u0301e\u0301e\u0301") << 2 << QStringLiteral("e\u0301…");
        // The text is 2 + 6 = 8 columns wide, one too many. A single picture of the family would
        // fit beside the ellipsis, but the cluster goes as a whole.
        QTest::newRow("ZWJ sequence left out whole")
            << QStringLiteral("ab👨\u200D👩\u200D👧") << 7 << QStringLiteral("ab…");
        QTest::newRow("flag not split") << QStringLiteral("🇨🇳🇯🇵") << 3 << QStringLiteral("🇨🇳…");
        // 4 + 4 columns exceed 5, and one cluster with the ellipsis fills them exactly.
        QTest::newRow("skin tone not split")
            << QStringLiteral("👍🏽👍🏽") << 5 << QStringLiteral("👍🏽…");
        // Not even the ellipsis fits into zero columns, so the result is empty.
        QTest::newRow("no room") << QStringLiteral("abc") << 0 << QString();
    }

    void elideKeepsGraphemeClustersWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(QString, elided);
        QCOMPARE(cli::elide(text, width), elided);
        QVERIFY(cli::displayWidth(cli::elide(text, width)) <= width);
    }

    void frameHasABarPerRunningJobAndATotal()
    {
        const QList<JobView> jobs{
            snapshot(QStringLiteral("movie.mkv"), DownloadState::downloading, 512 * 1024, 1024 * 1024,
                     102400),
            snapshot(QString(40, QChar(u'长')) + QStringLiteral(".zip"), DownloadState::waiting, 0, 2048, 0),
            snapshot(QStringLiteral("done.txt"), DownloadState::done, 100, 100, 0),
        };
        const QStringList lines = cli::progressFrame(jobs, 80, 24);

        // Two unfinished jobs and the total: the finished file has no line and shows up in the
        // total's 1/3.
        QCOMPARE(lines.size(), 3);
        // Half the bytes fill 8 of the 16 cells. The 524288 bytes left at 102400 per second take
        // 5.12 s, rounded up to 6.
        QCOMPARE(lines.at(0),
                 QStringLiteral("movie.mkv [########--------]  50% 512.0 KB / 1.0 MB 100.0 KB/s ETA 00:06"));
        // The name alone is 40 * 2 + 4 = 84 columns wide, so it has to be cut for the state to
        // stay in view at the end.
        QVERIFY2(lines.at(1).endsWith(QStringLiteral(" 等待下载")), qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("长长")));
        QVERIFY(lines.at(1).contains(QStringLiteral("…")));
        QVERIFY2(lines.at(2).startsWith(QStringLiteral("总计 1/3 个文件 [")), qPrintable(lines.at(2)));
        for (const QString &line : lines)
            QVERIFY2(cli::displayWidth(line) <= 80, qPrintable(line));
        // Names come from shares and errors from the service: nothing in them may steer the terminal.
        QTemporaryDir folder;
        DownloadQueue queue(
            [](const QString &, const QString &, StopSignal *) -> QCoro::Task<DirectLink> {
                // The co_return below is not reached, but it makes the lambda a coroutine: the
                // exception is kept in the task and comes out when that is awaited, not from the
                // call itself.
                throw ApiFailure(QStringLiteral("\x1b]52;c;aGk=\x07"));
                co_return DirectLink{};
            },
            [] {}, [](const QJsonObject &) {});
        const QString target = folder.filePath(QStringLiteral("f"));
        const DownloadJob *hostile = queue.add(std::make_unique<DownloadJob>(
            QStringLiteral("t1"), QStringLiteral("1"), QStringLiteral("a\x1b[2J\nb\u202E"), 1,
            target + QStringLiteral(".part"), target));
        // The failure arrives through the event loop, so the state is polled.
        QTRY_COMPARE(hostile->state(), DownloadState::failed);
        // Escape, line feed and bell become their control pictures, and the direction override is
        // spelled out as a code point. The error text passes through the same treatment as the
        // name.
        QCOMPARE(cli::plainLine(JobView::of(*hostile)),
                 QStringLiteral("a␛[2J␊b<U+202E> · 失败 · 0 B / 1 B · 0% · ␛]52;c;aGk=␇"));
    }

    // From a job the queue names as changed to what became of it, as the board needs it.
    void jobFeedTellsWhatBecameOfEachJob_data()
    {
        using Seen = cli::QueueJobFeed::Seen;
        using Change = std::function<void(Seen &)>;
        QTest::addColumn<Change>("change");
        QTest::addColumn<QStringList>("events");

        // The rows from here to "state" alter at most one field, so a failing row names the field
        // whose change went unnoticed.
        QTest::newRow("nothing") << Change([](Seen &) {}) << QStringList();
        QTest::newRow("bytes") << Change([](Seen &job) { job.received = 10; })
                               << QStringList{QStringLiteral("progress 2")};
        QTest::newRow("speed") << Change([](Seen &job) { job.speed = 5; })
                               << QStringList{QStringLiteral("progress 2")};
        QTest::newRow("phase") << Change([](Seen &job) { job.phase = DownloadPhase::connecting; })
                               << QStringList{QStringLiteral("progress 2")};
        // An error text alone, with the state left as it was, counts as progress.
        QTest::newRow("a failure being retried") << Change([](Seen &job) { job.error = QStringLiteral("x"); })
                                                 << QStringList{QStringLiteral("progress 2")};
        QTest::newRow("state") << Change([](Seen &job) { job.state = DownloadState::paused; })
                               << QStringList{QStringLiteral("state 2")};
        // A change of state covers the rest: one event, with no separate progress for the bytes.
        QTest::newRow("state and bytes at once") << Change([](Seen &job) {
            job.state = DownloadState::done;
            job.received = 3;
        }) << QStringList{QStringLiteral("state 2")};
    }

    void jobFeedTellsWhatBecameOfEachJob()
    {
        using Seen = cli::QueueJobFeed::Seen;
        QFETCH(std::function<void(Seen &)>, change);
        const DownloadJob first(QStringLiteral("t1"), QStringLiteral("1"), QStringLiteral("a"), 3, QString(),
                                QString());
        const DownloadJob second(QStringLiteral("t1"), QStringLiteral("2"), QStringLiteral("b"), 3, QString(),
                                 QString());
        JobEventLog log;
        cli::QueueJobFeed feed(log);

        // The first sight of a job is reported as added, by way of the job itself here and of a
        // handed-in snapshot below.
        feed.changed(first);
        // The snapshot is a copy that the test may alter freely, so changes of state and bytes
        // need no real transfer.
        Seen shown = Seen::of(second);
        shown.state = DownloadState::downloading; // a job is told of in the state it is added in
        feed.tell(second, shown);
        QCOMPARE(log.events, (QStringList{QStringLiteral("added 1"), QStringLiteral("added 2")}));
        log.events.clear();
        change(shown);
        feed.tell(second, shown);
        QTEST(log.events, "events");
        // Told once: the same again is nothing new.
        log.events.clear();
        feed.tell(second, shown);
        feed.changed(first);
        QCOMPARE(log.events, QStringList());
    }

    // The bar gives way first, then the byte counts, the speed and the ETA; a name is cut to no
    // fewer than 12 columns while anything else can go, and the total's count stays.
    void narrowTerminals_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("fileLine");
        QTest::addColumn<QString>("totalLine");
        // Both lines fill the 80 columns. The file's bar has 16 cells beside a name cut to 17
        // columns; the total's text, 26 columns wide, leaves room for 9 cells.
        QTest::newRow("80")
            << 80 << "holiday-video-20… [########--------]  50% 512.0 KB / 1.0 MB 100.0 KB/s ETA 00:06"
            << "总计 1/3 个文件 · 1 个失败 [######---]  66% 2.0 MB / 3.0 MB 100.0 KB/s ETA 00:11";
        // Without its bar the file line needs 44 columns beside the name, which leaves 16. The
        // total would need 26 + 42 = 68, so its byte counts go as well.
        QTest::newRow("60") << 60 << "holiday-video-2…  50% 512.0 KB / 1.0 MB 100.0 KB/s ETA 00:06"
                            << "总计 1/3 个文件 · 1 个失败  66% 100.0 KB/s ETA 00:11";
        // Keeping the byte counts would leave the name 50 - 44 = 6 columns, under its minimum of
        // 12. Once they are gone, all 22 columns of the name fit.
        QTest::newRow("50") << 50 << "holiday-video-2026.mkv  50% 100.0 KB/s ETA 00:06"
                            << "总计 1/3 个文件 · 1 个失败  66% ETA 00:11";
        // Speed, ETA and percentage take 26 columns and leave 14 for the name. The total with its
        // ETA would be 26 + 15 = 41 wide, one too many.
        QTest::newRow("40") << 40 << "holiday-video…  50% 100.0 KB/s ETA 00:06"
                            << "总计 1/3 个文件 · 1 个失败  66%";
        // The speed goes, since 12 + 26 is over 30. The total has just its percentage left to
        // show, so now its text is cut, from the end.
        QTest::newRow("30") << 30 << "holiday-video-…  50% ETA 00:06"
                            << "总计 1/3 个文件 · 1 个失…  66%";
        // The total comes to 19 columns: another wide character would make it 21.
        QTest::newRow("20") << 20 << "holiday-video-…  50%"
                            << "总计 1/3 个文…  66%";
        // The percentage goes last, and the name may then fall below 12 columns.
        QTest::newRow("10") << 10 << "holiday-v…"
                            << "总计 1/3 …";
    }

    void narrowTerminals()
    {
        QFETCH(int, width);
        QFETCH(QString, fileLine);
        QFETCH(QString, totalLine);
        // Received are 0.5 + 0.5 + 1 of 3 MB, 66 percent with the fraction dropped. The failed
        // file's missing half counts as left to do: 1 MB at 102400 bytes per second is 10.24 s,
        // shown as 11.
        const QList<JobView> jobs{
            snapshot(QStringLiteral("holiday-video-2026.mkv"), DownloadState::downloading, 512 * 1024,
                     1024 * 1024, 102400),
            snapshot(QStringLiteral("b.bin"), DownloadState::failed, 512 * 1024, 1024 * 1024, 0),
            snapshot(QStringLiteral("c.bin"), DownloadState::done, 1024 * 1024, 1024 * 1024, 0),
        };
        const QStringList lines = cli::progressFrame(jobs, width, 24);
        // Neither the failed nor the finished job has a line of its own.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), fileLine);
        QCOMPARE(lines.at(1), totalLine);
    }

    void frameKeepsToTheScreenHeight()
    {
        QList<JobView> jobs;
        for (int i = 0; i < 8; ++i)
            jobs.append(snapshot(QStringLiteral("w%1").arg(i), DownloadState::waiting, 0, 10, 0));
        // The running jobs come last in the list, yet are expected first in the frame, so keeping
        // the list's order would fail.
        jobs.append(snapshot(QStringLiteral("ok"), DownloadState::done, 10, 10, 0));
        jobs.append(snapshot(QStringLiteral("d1"), DownloadState::downloading, 5, 10, 1));
        jobs.append(snapshot(QStringLiteral("d2"), DownloadState::downloading, 5, 10, 1));

        // Five rows hold the two running jobs, one of the eight waiting, the line for the other 7,
        // and the total.
        const QStringList lines = cli::progressFrame(jobs, 80, 5);
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.at(0).startsWith(QStringLiteral("d1 ")));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("d2 ")));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("w0 ")));
        QCOMPARE(lines.at(3), QStringLiteral("另有 7 个文件进行中"));
        QVERIFY(lines.at(4).startsWith(QStringLiteral("总计 1/11 个文件 ")));

        // With a single row the frame shrinks to one line instead of overflowing the screen.
        QCOMPARE(cli::progressFrame(jobs, 80, 1).size(), 1);
        QCOMPARE(cli::progressFrame(jobs, 80, 12).size(), 11); // all ten going, and the total
    }

    void cursorCodes_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("term");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("allowed");
        // The optional keeps a variable that is not set apart from an empty one. Being unset rules
        // the codes out on Unix but not on Windows; "dumb" rules them out on both.
        const std::optional<QByteArray> unset;
        QTest::newRow("xterm") << std::optional<QByteArray>("xterm-256color") << false << true;
        QTest::newRow("dumb") << std::optional<QByteArray>("dumb") << false << false;
        QTest::newRow("unset on Unix") << unset << false << false;
        QTest::newRow("empty on Unix") << std::optional<QByteArray>("") << false << false;
        QTest::newRow("unset on Windows") << unset << true << true;
        QTest::newRow("dumb on Windows") << std::optional<QByteArray>("dumb") << true << false;
    }

    void cursorCodes()
    {
        QFETCH(std::optional<QByteArray>, term);
        QFETCH(bool, windows);
        QFETCH(bool, allowed);
        QCOMPARE(cli::cursorCodesAllowed(term, windows), allowed);
    }

    void dumbTerminalGetsPlainLines()
    {
        int reader = -1;
        int writer = -1;
        QCOMPARE(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
        // Runs on an early return from a failed check too. TERM belongs to the whole process, and
        // the later pseudo-terminal tests need the value that initTestCase() gave it.
        const auto restore = qScopeGuard([&] {
            ::close(reader);
            ::close(writer);
            qputenv("TERM", "xterm-256color");
        });
        // Shows that this terminal passes with a capable TERM, so the refusals below come from the
        // variable alone.
        QVERIFY(cli::consoleInfo(writer).redrawInPlace);
        qputenv("TERM", "dumb");
        QVERIFY(!cli::consoleInfo(writer).redrawInPlace);
        qunsetenv("TERM");
        QVERIFY(!cli::consoleInfo(writer).redrawInPlace);
    }

    void messagesStayAboveTheBoard()
    {
        // Both outputs on one terminal, as when neither is redirected.
        QBuffer terminal;
        terminal.open(QIODevice::ReadWrite);
        cli::TerminalWriter writer(&terminal, &terminal, true);
        const QString wide = QStringLiteral("a-name-of-thirty-columns-wide [#---]");
        writer.drawFrame({wide, QStringLiteral("总计 0/1 个文件")}, 40);
        writer.printError(QStringLiteral("错误：\x1b[2J"));
        writer.printLine(QStringLiteral("已保存到本机：x"));
        // The total differs from the first frame's in its ending, so the expected rows tell the
        // new frame from a leftover of the old one.
        writer.drawFrame({wide, QStringLiteral("总计 0/1 个文件 ·")}, 40);

        Screen screen(24);
        screen.feed(terminal.data());
        QCOMPARE(screen.lines(), (QStringList{QStringLiteral("错误：␛[2J"), QStringLiteral("已保存到本机：x"),
                                              wide, QStringLiteral("总计 0/1 个文件 ·")}));

        // The window shrinks and the terminal rewraps the frame over more rows: all of them go.
        screen.resize(20);
        // Empties the buffer so that the next feed replays nothing twice. The device keeps its own
        // position, so without the seek the next write would land where the old bytes ended.
        terminal.buffer().clear();
        terminal.seek(0);
        // The old bar line, 36 columns wide, now covers rows of 20 and 16. Going up by the two
        // lines once drawn would leave one of its three rows behind.
        writer.drawFrame({QStringLiteral("a-name…"), QStringLiteral("总计 0/1 个文件")}, 20);
        screen.feed(terminal.data());
        QCOMPARE(screen.lines(), (QStringList{QStringLiteral("错误：␛[2J"), QStringLiteral("已保存到本机：x"),
                                              QStringLiteral("a-name…"), QStringLiteral("总计 0/1 个文件")}));
    }

    void boardInAPseudoTerminal_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("resizedTo"); // columns after a resize; 0: none
        // Three files fit easily into 30 rows, which leaves rewrapping as the one difficulty;
        // twelve files in 8 rows test the height without a resize.
        QTest::newRow("the window gets narrower") << 3 << 30 << 40;
        QTest::newRow("more files than rows") << 12 << 8 << 0;
    }

    // Whatever happens to the window, the scrollback ends up with the messages and one board.
    void boardInAPseudoTerminal()
    {
        QFETCH(int, files);
        QFETCH(int, rows);
        QFETCH(int, resizedTo);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = ushort(rows);
        int reader = -1;
        int writer = -1;
        QCOMPARE(::openpty(&reader, &writer, nullptr, nullptr, &size), 0);
        // Declared before the drain, the file and the runner, and so run after they are gone. A
        // QFile opened on a descriptor does not close it by itself.
        const auto closeBoth = qScopeGuard([&] {
            ::close(reader);
            ::close(writer);
        });

        // Each file sends its first bytes, then nothing: the board stays up until the interrupt.
        CliFixture fixture;
        for (int i = 1; i <= files; ++i) {
            const QByteArray content = CliFixture::randomBytes(64 * 1024);
            fixture.addFile(QString::number(i), QStringLiteral("第%1个文件-with-a-long-name.bin").arg(i),
                            content);
            Response stalled;
            // The header promises 64 KB and the body stops after 16, so the job stays unfinished
            // at a known byte count.
            stalled.headers.emplaceBack("content-length", QByteArray::number(content.size()));
            stalled.chunks = {content.first(16 * 1024)};
            stalled.end = Response::End::stall;
            fixture.service.storageResponses.insert(QStringLiteral("t1/%1").arg(i), stalled);
        }
        Drain drain(reader);
        Screen screen(rows);
        QFile output;
        QVERIFY(output.open(writer, QIODevice::WriteOnly | QIODevice::Unbuffered));
        cli::CliEnvironment environment = fixture.environment(true);
        // Asks the terminal anew at each call; a size stored here would hide the later resize from
        // the runner.
        environment.terminalSize = [writer] { return cli::consoleSize(writer).value_or(cli::ConsoleSize()); };
        if (resizedTo > 0) // frames come only from the resize, so none is drawn in between
            environment.progressTiming.redrawPeriod = std::chrono::hours(1);
        cli::CliRunner runner(environment, &output, &fixture.errors);
        cli::CliOptions options = CliFixture::options(cli::Command::download);
        options.tid = QStringLiteral("t1");
        // The command is under way from here on and advances while QTRY_VERIFY and qWait run the
        // event loop; its exit code is collected after the interrupt.
        QCoro::Task<int> running = runner.run(options);
        // The queue may not exist yet and its list may still be filling, so both are tested before
        // the byte counts; all_of alone would accept an empty list.
        QTRY_VERIFY(runner.queue() && runner.queue()->jobs().size() == files &&
                    std::all_of(runner.queue()->jobs().cbegin(), runner.queue()->jobs().cend(),
                                [](const DownloadJob *job) { return job->received() == 16 * 1024; }));

        if (resizedTo > 0) {
            std::raise(SIGWINCH); // the first frame, at 100 columns
            QTRY_VERIFY(drain.text().contains("总计"));
            QTest::qWait(100); // what the terminal has been sent has arrived
            // The old frame has to be on the model before it rewraps, as on a real window. Taking
            // the bytes also means that the next total found in the drain belongs to the new
            // frame.
            screen.feed(drain.take());
            size.ws_col = ushort(resizedTo);
            QCOMPARE(::ioctl(writer, TIOCSWINSZ, &size), 0);
            screen.resize(resizedTo);
            // Setting the size signals the terminal's foreground process group. The test does not
            // run in this terminal, so it sends the signal itself.
            std::raise(SIGWINCH);
            QTRY_VERIFY(drain.text().contains("总计"));
        } else {
            QTest::qWait(200); // many frames
        }
        runner.interrupt();
        // 130 is the shell's convention for an interrupt: 128 plus signal number 2.
        QCOMPARE(run(std::move(running)), 130);
        screen.feed(drain.take());

        // Above the board only the line of the save folder (rewrapped, perhaps), below it the
        // summary.
        const QStringList lines = screen.lines();
        const QString shown = lines.join(u'\n');
        QVERIFY2(lines.first().startsWith(QStringLiteral("保存到：")), qPrintable(shown));
        const auto firstFile = std::find_if(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.startsWith(QStringLiteral("第"));
        });
        // A single arg() fills both places, as it replaces each occurrence of the lowest marker.
        QCOMPARE(lines.last(), QStringLiteral("共 %1 个文件：已保存 0，未完成 %1").arg(files));
        const QStringList board(firstFile, lines.cend() - 1);
        // The cursor rests below the board and needs a row too. A board as tall as the screen
        // would push its first line into the scrollback, where redrawing cannot reach it.
        QVERIFY2(board.size() <= rows - 1, qPrintable(shown));
        // "第11个文件" does not contain this text, so the count covers the first file alone even with
        // twelve.
        QCOMPARE(screen.count(QStringLiteral("第1个文件")), 1);
        QVERIFY2(board.last().startsWith(QStringLiteral("总计 0/%1 个文件").arg(files)), qPrintable(shown));
        QCOMPARE(screen.count(QStringLiteral("总计")), 1);
        // Strictly less: a line that fills the last column may leave the cursor wrapped or not,
        // depending on the terminal.
        for (const QString &line : board)
            QVERIFY2(cli::displayWidth(line) < (resizedTo > 0 ? resizedTo : 100), qPrintable(shown));
    }

    void downloadDisplay_data()
    {
        QTest::addColumn<bool>("pseudoTerminal");
        QTest::newRow("pseudo-terminal") << true;
        QTest::newRow("pipe") << false;
    }

    void downloadDisplay()
    {
        QFETCH(bool, pseudoTerminal);
        int reader = -1;
        int writer = -1;
        if (pseudoTerminal) {
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 30;
            QCOMPARE(::openpty(&reader, &writer, nullptr, nullptr, &size), 0);
        } else {
            int ends[2];
            QCOMPARE(::pipe(ends), 0);
            reader = ends[0];
            writer = ends[1];
        }
        const auto closeBoth = qScopeGuard([&] {
            ::close(reader);
            ::close(writer);
        });
        const cli::ConsoleInfo console = cli::consoleInfo(writer);
        QCOMPARE(console.redrawInPlace, pseudoTerminal);
        // A pipe has no size and gets the default of 80 columns. The terminal's 100 differ from
        // it, which proves that its size was really read.
        QCOMPARE(console.size.columns, pseudoTerminal ? 100 : 80);

        CliFixture fixture;
        const QByteArray content = CliFixture::randomBytes(8 * 16 * 1024);
        fixture.addFile(QStringLiteral("1"), QStringLiteral("big.bin"), content);
        Response slow;
        slow.headers.emplaceBack("content-length", QByteArray::number(content.size()));
        for (qsizetype at = 0; at < content.size(); at += 16 * 1024)
            slow.chunks.append(content.mid(at, 16 * 1024));
        // Eight chunks at this pace spread the body over roughly 0.3 s, time for repeated redraws
        // on the terminal and for periodic lines on the pipe.
        slow.chunkInterval = std::chrono::milliseconds(40);
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), slow);

        Drain drain(reader);
        QFile output;
        QVERIFY(output.open(writer, QIODevice::WriteOnly | QIODevice::Unbuffered));
        // The mode comes from what was detected on the descriptor, so detection and display are
        // tested together.
        cli::CliEnvironment environment = fixture.environment(console.redrawInPlace);
        environment.terminalSize = [writer] { return cli::consoleSize(writer).value_or(cli::ConsoleSize()); };
        cli::CliRunner runner(environment, &output, &fixture.errors);
        cli::CliOptions options = CliFixture::options(cli::Command::download);
        options.tid = QStringLiteral("t1");
        QCOMPARE(run(runner.run(options)), 0);

        // A terminal by default turns each line feed into a carriage return and a line feed;
        // without the former both kinds of output split alike.
        const QString shown = QString::fromUtf8(drain.text()).remove(QLatin1Char('\r'));
        const QString savedLine =
            QStringLiteral("已保存到本机：") + fixture.saveFolder() + QStringLiteral("/t1-1/big.bin");
        const QStringList lines = shown.split(QLatin1Char('\n'));
        // The bracket belongs to the bar, so plain lines that name the file are not counted.
        const qsizetype bars = shown.count(QStringLiteral("big.bin ["));
        if (pseudoTerminal) {
            // The frame goes back up over itself and is drawn again, many times.
            QVERIFY2(shown.contains(QStringLiteral("\x1b[2A")), qPrintable(shown));
            QVERIFY2(bars >= 3, qPrintable(shown));
            // The message is written on a row that was erased first, so no rest of the board
            // trails behind it.
            QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
                return line.endsWith(QStringLiteral("\x1b[2K") + savedLine);
            }));
            for (QString line : lines) {
                // Cursor codes take no columns on the screen and would distort the measured width.
                line.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9]*[A-Za-z]")));
                QVERIFY2(cli::displayWidth(line) <= 100, qPrintable(line));
            }
        } else {
            QVERIFY2(!shown.contains(QLatin1Char('\x1b')), qPrintable(shown));
            QCOMPARE(bars, 0);
            // Lines while the body flows come from the periodic report, not from a state change.
            const qsizetype periodic = std::count_if(lines.cbegin(), lines.cend(), [](const QString &line) {
                return line.startsWith(QStringLiteral("big.bin · 百度直连下载中 · "));
            });
            QVERIFY2(periodic >= 2, qPrintable(shown));
            // On a pipe the message has to be a complete line, with nothing before or after it.
            QVERIFY(lines.contains(savedLine));
        }
    }
};

QTEST_GUILESS_MAIN(TestCliProgress)
#include "test_cli_progress.moc"
