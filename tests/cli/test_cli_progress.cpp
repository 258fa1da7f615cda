// The download display: its lines as a pure function of the jobs, and a whole download shown on
// a pseudo-terminal (bars redrawn in place) and on a pipe (plain lines only).
#include "clifixture.h"
#include "console.h"
#include "coro.h"
#include "progressrender.h"
#include "text/visibletext.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTest>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace quarlo;
using namespace quarlo::test;
using cli::JobSnapshot;

namespace {

JobSnapshot snapshot(const QString &name, DownloadState state, qint64 received, qint64 size, double speed)
{
    JobSnapshot job;
    job.name = name;
    job.state = state;
    job.phase = DownloadPhase::transferring;
    job.received = received;
    job.size = size;
    job.speed = speed;
    return job;
}

// Collects everything written to the other end of a pseudo-terminal or pipe, so that the writer
// never blocks on a full buffer.
class Drain
{
public:
    explicit Drain(int fd) : m_fd(fd), m_notifier(fd, QSocketNotifier::Read)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this] { read(); });
    }
    QByteArray text()
    {
        read();
        return m_bytes;
    }

private:
    void read()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_bytes.append(buffer, n);
    }
    int m_fd;
    QSocketNotifier m_notifier;
    QByteArray m_bytes;
};

} // namespace

class TestCliProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void eta_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("label");
        QTest::newRow("nothing left") << qint64(0) << 0.0 << "00:00";
        QTest::newRow("standing still") << qint64(10) << 0.0 << "--:--";
        QTest::newRow("a part of a second rounds up") << qint64(1) << 1000.0 << "00:01";
        QTest::newRow("minutes") << qint64(65 * 1000) << 1000.0 << "01:05";
        QTest::newRow("hours") << qint64(3723) << 1.0 << "1:02:03";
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
        QTest::newRow("Hangul syllables and conjoining jamo") << QStringLiteral("한\u1100\u1161\u11A8") << 4;
        QTest::newRow("emoji beyond the faces block") << QStringLiteral("🚀🤔🥝🧩") << 8;
        QTest::newRow("combining marks") << QStringLiteral("e\u0301a\u0308\u20DD") << 2;
        QTest::newRow("flag: two regional indicators") << QStringLiteral("🇨🇳") << 2;
        QTest::newRow("text symbol with the emoji selector") << QStringLiteral("\u2764\uFE0F") << 2;
        QTest::newRow("skin tone: the sum of both") << QStringLiteral("👍🏽") << 4;
        QTest::newRow("ZWJ sequence: the sum of its pictures") << QStringLiteral("👨\u200D👩\u200D👧") << 6;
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
        QTest::newRow("wide character not halved") << QStringLiteral("长长长") << 4 << QStringLiteral("长…");
        QTest::newRow("mark stays on its letter")
            << QStringLiteral("e\u0301e\u0301e\u0301") << 2 << QStringLiteral("e\u0301…");
        QTest::newRow("ZWJ sequence left out whole")
            << QStringLiteral("ab👨\u200D👩\u200D👧") << 7 << QStringLiteral("ab…");
        QTest::newRow("flag not split") << QStringLiteral("🇨🇳🇯🇵") << 3 << QStringLiteral("🇨🇳…");
        QTest::newRow("skin tone not split")
            << QStringLiteral("👍🏽👍🏽") << 5 << QStringLiteral("👍🏽…");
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
        const QList<JobSnapshot> jobs{
            snapshot(QStringLiteral("movie.mkv"), DownloadState::downloading, 512 * 1024, 1024 * 1024,
                     102400),
            snapshot(QString(40, QChar(u'长')) + QStringLiteral(".zip"), DownloadState::waiting, 0, 2048, 0),
            snapshot(QStringLiteral("done.txt"), DownloadState::done, 100, 100, 0),
        };
        const QStringList lines = cli::progressFrame(jobs, 80);

        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0),
                 QStringLiteral("movie.mkv [########--------]  50% 512.0 KB / 1.0 MB 100.0 KB/s ETA 00:06"));
        QVERIFY2(lines.at(1).endsWith(QStringLiteral(" 等待下载")), qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("长长")));
        QVERIFY(lines.at(1).contains(QStringLiteral("…")));
        QVERIFY2(lines.at(2).startsWith(QStringLiteral("总计 1/3 个文件 [")), qPrintable(lines.at(2)));
        for (const QString &line : lines)
            QVERIFY2(cli::displayWidth(line) <= 80, qPrintable(line));
        // Names come from shares: nothing in them may steer the terminal.
        DownloadJob hostile(QStringLiteral("t1"), QStringLiteral("1"), QStringLiteral("a\x1b[2J\nb\u202E"), 1,
                            QString(), QString());
        hostile.error = QStringLiteral("\x1b]52;c;aGk=\x07");
        QCOMPARE(cli::plainLine(JobSnapshot::of(hostile)),
                 QStringLiteral("a␛[2J␊b<U+202E> · 等待下载 · 0 B / 1 B · 0% · ␛]52;c;aGk=␇"));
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
        QCOMPARE(console.width, pseudoTerminal ? 100 : 80);

        CliFixture fixture;
        const QByteArray content = CliFixture::randomBytes(8 * 16 * 1024);
        fixture.addFile(QStringLiteral("1"), QStringLiteral("big.bin"), content);
        Response slow;
        slow.headers.emplaceBack("content-length", QByteArray::number(content.size()));
        for (qsizetype at = 0; at < content.size(); at += 16 * 1024)
            slow.chunks.append(content.mid(at, 16 * 1024));
        slow.chunkInterval = std::chrono::milliseconds(40);
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), slow);

        Drain drain(reader);
        QFile output;
        QVERIFY(output.open(writer, QIODevice::WriteOnly | QIODevice::Unbuffered));
        cli::CliEnvironment environment = fixture.environment(console.redrawInPlace);
        environment.terminalWidth = console.width;
        cli::CliRunner runner(environment, &output, &fixture.errors);
        cli::CliOptions options = CliFixture::options(cli::Command::download);
        options.tid = QStringLiteral("t1");
        QCOMPARE(run(runner.run(options)), 0);

        const QString shown = QString::fromUtf8(drain.text()).remove(QLatin1Char('\r'));
        const QStringList lines = shown.split(QLatin1Char('\n'));
        const qsizetype bars = shown.count(QStringLiteral("big.bin ["));
        if (pseudoTerminal) {
            // The frame goes back up over itself and is drawn again, many times.
            QVERIFY2(shown.contains(QStringLiteral("\x1b[2A")), qPrintable(shown));
            QVERIFY2(bars >= 3, qPrintable(shown));
            QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
                return line.endsWith(QStringLiteral("\x1b[2K已保存到本机：big.bin"));
            }));
            for (QString line : lines) {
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
            QVERIFY(lines.contains(QStringLiteral("已保存到本机：big.bin")));
        }
    }
};

QTEST_GUILESS_MAIN(TestCliProgress)
#include "test_cli_progress.moc"
