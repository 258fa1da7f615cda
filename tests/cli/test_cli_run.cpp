// Whole command-line runs against the fake service and storage: what reaches the disk, what the
// service sees, what the user reads, and the exit code.
#include "clifixture.h"
#include "coro.h"
#include "interruptwatcher.h"
#include "logging.h"
#include "text/visibletext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <csignal>

using namespace quarlo;
using namespace quarlo::test;
using cli::Command;

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char *demoShare = "复制这段内容 https://pan.baidu.com/s/1demo 提取码: ab12";

} // namespace

class TestCliRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void getExtractsAndDownloadsEveryFile()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 0);

        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2")}) {
            const QJsonObject entry =
                fixture.service.files.value(QStringLiteral("t1")).at(fid.toInt() - 1).toObject();
            const QString target = fixture.saveFolder() + QStringLiteral("/t1-") + fid + QLatin1Char('/') +
                                   entry.value(QStringLiteral("name")).toString();
            QVERIFY2(fileBytes(target) == fixture.service.contents.value(QStringLiteral("t1/") + fid),
                     qPrintable(target));
            QVERIFY(!QFileInfo::exists(target + QStringLiteral(".part")));
        }
        // One login, one charge; the extraction was asked for exactly as the program asks.
        QCOMPARE(fixture.service.count(QStringLiteral("card/info")), 1);
        QCOMPARE(fixture.service.count(QStringLiteral("extract")), 1);
        QCOMPARE(fixture.service.bodies(QStringLiteral("extract")).first(),
                 (QJsonObject{{QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1demo")},
                              {QStringLiteral("pwd"), QStringLiteral("ab12")}}));
        // The runs' telemetry went out before the session closed.
        QCOMPARE(fixture.service.telemetry.size(), 2);

        const QStringList lines = fixture.outputText().split(QLatin1Char('\n'));
        const QStringList expected{
            QStringLiteral("第 1 条 · 提取线路A · 正在提取…"),
            QStringLiteral("第 1 条 · 提取线路A · 本次提取未成功"),
            QStringLiteral("第 2 条 · 提取线路B · 正在提取…"),
            QStringLiteral("第 2 条 · 提取线路B · 提取成功"),
            QStringLiteral("提取成功"),
            QStringLiteral("本次仅计 1 次，不因切换线路重复扣次。"),
            QStringLiteral("任务 t1 · 2 个文件"),
        };
        QCOMPARE(lines.mid(0, expected.size()), expected);
        QVERIFY(lines.contains(QStringLiteral("2\t4.9 KB\t文档 b.txt")));
        QVERIFY(lines.contains(QStringLiteral("已保存到本机：a.bin")));
        QCOMPARE(fixture.errorText(), QString());
    }

    void interruptKeepsThePartAndTheNextRunResumesIt()
    {
        CliFixture fixture;
        const QByteArray content = CliFixture::randomBytes(256 * 1024);
        fixture.addFile(QStringLiteral("1"), QStringLiteral("big.bin"), content);
        // The storage sends the first 64 KiB and then nothing more.
        Response stalled;
        stalled.headers.emplaceBack("content-length", QByteArray::number(content.size()));
        stalled.chunks = {content.first(64 * 1024)};
        stalled.end = Response::End::stall;
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), stalled);
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        const QString target = fixture.saveFolder() + QStringLiteral("/t1-1/big.bin");

        {
            const auto runner = fixture.runner();
            cli::InterruptWatcher watcher;
            connect(&watcher, &cli::InterruptWatcher::interrupted, runner.get(),
                    [&] { runner->interrupt(); });
            QCoro::Task<int> running = runner->run(options);
            QTRY_VERIFY(runner->queue() && !runner->queue()->jobs().isEmpty() &&
                        runner->queue()->jobs().first()->received == 64 * 1024);
            std::raise(SIGINT); // the real signal, through the watcher's pipe
            QCOMPARE(run(std::move(running)), 130);
        }
        QCOMPARE(QFileInfo(target + QStringLiteral(".part")).size(), 64 * 1024);
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY2(fixture.errorText().contains(QStringLiteral("已中断")), qPrintable(fixture.errorText()));
        // The paused run's record was sent before the program ended.
        QCOMPARE(fixture.service.telemetry.size(), 1);
        QCOMPARE(fixture.service.telemetry.first().value(QStringLiteral("status")), QStringLiteral("paused"));

        fixture.service.storageResponses.clear();
        const auto second = fixture.runner();
        QCOMPARE(run(second->run(options)), 0);
        QCOMPARE(fileBytes(target), content);
        QList<Request> storage;
        for (const Request &request : fixture.service.server.requests()) {
            if (request.path.startsWith(QLatin1String("/storage/")))
                storage.append(request);
        }
        QCOMPARE(storage.size(), 2);
        QCOMPARE(storage.first().header("range"), QByteArray());
        QCOMPARE(storage.last().header("range"), QByteArray("bytes=65536-"));
    }

    void interruptWhileTheExtractionRuns()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        fixture.service.statusAnswers.insert(QStringLiteral("t1"), {CliFixture::task("pending", {})});
        fixture.service.statusDelay = 5s; // a poll is on its way when Ctrl-C comes
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        const auto runner = fixture.runner();

        QCoro::Task<int> running = runner->run(options);
        QTRY_COMPARE(fixture.service.count(QStringLiteral("extract/status")), 1);
        runner->interrupt();
        QCOMPARE(run(std::move(running), 2s), 130);
        QCOMPARE(fixture.service.count(QStringLiteral("download/list")), 0);
        QCOMPARE(fixture.errorText(), QStringLiteral("已中断\n"));
    }

    void openDownloadsTheNamedFileOnly()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        fixture.service.statusAnswers.insert(QStringLiteral("t1"), {CliFixture::task("ready", {})});
        cli::CliOptions options = CliFixture::options(Command::open);
        options.link = QStringLiteral("quarlodl://download?tid=t1&fid=2");
        options.outputFolder = fixture.documents.path() + QStringLiteral("/elsewhere");
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 0);
        QVERIFY(fixture.outputText().contains(QStringLiteral("已接收网页任务，开始下载 1 个文件\n")));
        const QDir folder(*options.outputFolder);
        QCOMPARE(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("t1-2")});
        QCOMPARE(fileBytes(folder.filePath(QStringLiteral("t1-2/文档 b.txt"))),
                 fixture.service.contents.value(QStringLiteral("t1/2")));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("contactsService");

        QTest::newRow("every line tried")
            << "exhausted" << 1 << "可用线路已全部尝试\n已尝试 2 条线路，没有其他可用线路\n"
            << true;
        QTest::newRow("stopped without attempts")
            << "expired" << 1 << "本次提取已结束\n链接已过期\n可关闭弹窗" << true;
        QTest::newRow("no share link in the text") << "no share" << 2 << "请粘贴百度网盘分享链接" << false;
        QTest::newRow("card refused") << "bad card" << 1 << "卡密无效" << true;
        QTest::newRow("hand-off of a task still extracting")
            << "handoff pending" << 1 << "任务不可下载，请确认使用同一卡密且提取已完成" << true;
        QTest::newRow("malformed hand-off link")
            << "handoff malformed" << 2 << "无效的下载器任务链接" << false;
        QTest::newRow("file number not in the task")
            << "unknown fid" << 1 << "该卡密下未找到指定文件" << true;
        QTest::newRow("one file fails, the other is saved") << "storage refuses" << 1 << "a.bin：" << true;
    }

    void failures()
    {
        QFETCH(QString, situation);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(bool, contactsService);

        CliFixture fixture;
        fixture.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::extract);
        options.share = QString::fromUtf8(demoShare);
        if (situation == QLatin1String("exhausted")) {
            QJsonObject task = CliFixture::task("failed", {CliFixture::attempt("下载线路A", "failed"),
                                                           CliFixture::attempt("下载线路B", "failed")});
            task.insert(QStringLiteral("err"), QStringLiteral("已尝试 2 条线路，没有其他可用线路"));
            fixture.service.extractTask = task;
        } else if (situation == QLatin1String("expired")) {
            QJsonObject task = CliFixture::task("expired", {});
            task.insert(QStringLiteral("progress_text"), QStringLiteral("链接已过期"));
            fixture.service.extractTask = task;
        } else if (situation == QLatin1String("no share")) {
            options.share = QStringLiteral("https://example.com/s/1demo");
        } else if (situation == QLatin1String("bad card")) {
            options.card = QStringLiteral("NOPE");
        } else if (situation.startsWith(QLatin1String("handoff"))) {
            options.command = Command::open;
            options.link = situation.endsWith(QLatin1String("pending"))
                               ? QStringLiteral("quarlodl://download?tid=t1")
                               : QStringLiteral("quarlodl://upload?tid=t1");
        } else {
            options.command = Command::download;
            options.tid = QStringLiteral("t1");
            if (situation == QLatin1String("unknown fid"))
                options.fids = {QStringLiteral("2"), QStringLiteral("9")};
            else
                fixture.service.storageResponses.insert(QStringLiteral("t1/1"), Response::json("{}", 404));
        }
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), exitCode);
        QVERIFY2(fixture.errorText().contains(message), qPrintable(fixture.errorText()));
        QCOMPARE(!fixture.service.server.requests().isEmpty(), contactsService);
        if (situation == QLatin1String("unknown fid")) // a wrong number downloads nothing at all
            QVERIFY(!QFileInfo::exists(fixture.saveFolder()));
        if (situation == QLatin1String("storage refuses"))
            QVERIFY(QFileInfo::exists(fixture.saveFolder() + QStringLiteral("/t1-2/文档 b.txt")));
    }

    void quietPrintsOnlyErrorsAndTheSummary_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::newRow("pipe") << false;
        QTest::newRow("terminal") << true;
    }

    void quietPrintsOnlyErrorsAndTheSummary()
    {
        QFETCH(bool, terminal);
        CliFixture fixture;
        fixture.twoLineExtraction();
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), Response::json("{}", 404));
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        options.quiet = true;
        cli::CliRunner runner(fixture.environment(terminal), &fixture.output, &fixture.errors);

        QCOMPARE(run(runner.run(options)), 1);
        // The task, to pick it up again, and what became of the files: no attempts, no bars; the
        // summary comes after the errors.
        QCOMPARE(fixture.outputText(), QStringLiteral("任务 t1 · 2 个文件\n共 2 个文件：已保存 1，失败 1\n"));
        QVERIFY2(fixture.errorText().startsWith(QStringLiteral("a.bin：")), qPrintable(fixture.errorText()));
        QCOMPARE(fixture.errorText().count(QLatin1Char('\n')), 1);
    }

    void filesAsJson()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::files);
        options.tid = QStringLiteral("t1");
        options.json = true;
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 0);
        QCOMPARE(fixture.outputText().count(QLatin1Char('\n')), 1);
        const QJsonArray expected{
            QJsonObject{{QStringLiteral("fid"), QStringLiteral("1")},
                        {QStringLiteral("size"), 300 * 1024 + 7},
                        {QStringLiteral("name"), QStringLiteral("a.bin")}},
            QJsonObject{{QStringLiteral("fid"), QStringLiteral("2")},
                        {QStringLiteral("size"), 5000},
                        {QStringLiteral("name"), QStringLiteral("文档 b.txt")}},
        };
        QCOMPARE(QJsonDocument::fromJson(fixture.output.data()).array(), expected);
    }

    // --verbose: requests, attempts and the session's end reach the error output (no terminal
    // here), the output a script reads stays as it was, and no secret is written anywhere.
    void verboseLogsWithoutSecrets()
    {
        CliFixture quiet;
        quiet.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        QCOMPARE(run(quiet.runner()->run(options)), 0);

        CliFixture fixture;
        fixture.twoLineExtraction();
        options.verbose = true;
        QCOMPARE(run(fixture.runner()->run(options)), 0);

        // The same lines up to the downloads, whose progress lines follow the clock.
        const QStringList quietLines = quiet.outputText().split(QLatin1Char('\n'));
        const qsizetype head = quietLines.indexOf(QStringLiteral("保存到：") + quiet.saveFolder());
        QVERIFY(head > 0);
        QCOMPARE(fixture.outputText().split(QLatin1Char('\n')).mid(0, head), quietLines.mid(0, head));
        QVERIFY(fixture.outputText().contains(QStringLiteral("已保存到本机：a.bin")));
        const QString log = fixture.errorText();
        for (const char *line :
             {"quarlo.cli: logging in", "quarlo.api: POST card/info", "quarlo.api: POST extract",
              "quarlo.api: GET extract/status", "quarlo.download: attempt 1 of t1/1",
              "quarlo.download: t1/2 done", "quarlo.api: POST download/telemetry"})
            QVERIFY2(log.contains(QString::fromUtf8(line)), line);
        // A direct link shows its host and path only.
        QVERIFY2(log.contains(fixture.service.server.url(QStringLiteral("/storage/t1/1")).toString()),
                 qPrintable(log));
        for (const QString &secret : {QStringLiteral("CARD1"), QStringLiteral("netdisk_session"),
                                      QStringLiteral("ab12"), fixture.service.signature})
            QVERIFY2(!log.contains(secret) && !fixture.outputText().contains(secret), qPrintable(secret));
        // Logging ends with the run.
        QVERIFY(!lcApi().isDebugEnabled());
    }

    void outsideTextIsShownNotObeyed_data()
    {
        QTest::addColumn<Command>("command");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("serviceError");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected"); // on stdout, or on stderr with an error

        // Writes the clipboard (OSC 52), rings, clears the screen, then reverses what follows.
        const QString hostile = QStringLiteral("拒绝\x1b]52;c;aGk=\x07\x1b[2J\u202Etxt.exe\u0085\x7f");
        const QString shown = QStringLiteral("拒绝␛]52;c;aGk=␇␛[2J<U+202E>txt.exe<U+0085>␡");
        QTest::newRow("the service's own error") << Command::files << false << hostile << 1 << shown;
        QTest::newRow("a file list") << Command::files << false << QString() << 0
                                     << QStringLiteral("1\t11 B\t") + shown;
        // The saved name is the one made safe for the file system; what is left of it is shown.
        QTest::newRow("a download") << Command::download << false << QString() << 0
                                    << QStringLiteral("已保存到本机：");
        QTest::newRow("a file list as JSON") << Command::files << true << QString() << 0 << QString();
    }

    void outsideTextIsShownNotObeyed()
    {
        QFETCH(Command, command);
        QFETCH(bool, json);
        QFETCH(QString, serviceError);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);

        CliFixture fixture;
        const QString name = QStringLiteral("拒绝\x1b]52;c;aGk=\x07\x1b[2J\u202Etxt.exe\u0085\x7f");
        fixture.addFile(QStringLiteral("1"), name, QByteArrayLiteral("hello world"));
        if (!serviceError.isEmpty())
            fixture.service.errors.insert(QStringLiteral("download/list"), serviceError);
        cli::CliOptions options = CliFixture::options(command);
        options.tid = QStringLiteral("t1");
        options.json = json;
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), exitCode);
        if (command == Command::download)
            expected += visibleText(runner->queue()->jobs().first()->name);
        const QString everything = fixture.outputText() + fixture.errorText();
        for (const QChar raw : {QChar(0x1b), QChar(0x07), QChar(0x202E), QChar(0x85), QChar(0x7f)})
            QVERIFY2(!everything.contains(raw), qPrintable(everything));
        if (json) // the true name, escaped
            QCOMPARE(QJsonDocument::fromJson(fixture.output.data()).array().first()[QStringLiteral("name")],
                     name);
        else
            QVERIFY2((exitCode == 0 ? fixture.outputText() : fixture.errorText())
                         .contains(expected + QLatin1Char('\n')),
                     qPrintable(everything));
    }

    void historyOneItemPerLine()
    {
        CliFixture fixture;
        fixture.service.history = {
            QJsonObject{{QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1a")},
                        {QStringLiteral("status"), QStringLiteral("ready")},
                        {QStringLiteral("file_count"), 3},
                        {QStringLiteral("extraction_line"), QStringLiteral("下载线路 B")}},
            QJsonObject{},
            QStringLiteral("not an item"),
        };
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(CliFixture::options(Command::history))), 0);
        QCOMPARE(fixture.outputText(),
                 QStringLiteral("https://pan.baidu.com/s/1a · ready · 3 个文件 · 提取线路 B\n"
                                "历史任务 · null · 0 个文件 · 提取线路未记录\n"));

        CliFixture empty;
        const auto second = empty.runner();
        QCOMPARE(run(second->run(CliFixture::options(Command::history))), 0);
        QCOMPARE(empty.outputText(), QStringLiteral("暂无提取记录\n"));
    }
};

QTEST_GUILESS_MAIN(TestCliRun)
#include "test_cli_run.moc"
