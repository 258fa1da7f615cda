// Whole command-line runs against the fake service and storage: what reaches the disk, what the
// service sees, what the user reads, and the exit code.
#include "api/netdiskapi.h"
#include "clifixture.h"
#include "coro.h"
#include "interruptwatcher.h"
#include "logging.h"
#include "queuefiles.h"
#include "session/servicesession.h"
#include "text/visibletext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <csignal>

using namespace quarlo;
using namespace quarlo::test;
using cli::Command;

namespace {

// A file that cannot be opened reads as empty bytes, the same as an empty file. A comparison with
// expected content therefore fails for a missing file only because the fixture files used here
// have content.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Link and code stand in the middle of Chinese words, as a user pastes them, so a run must pick
// both out itself. The literal is UTF-8 bytes, so the tests turn it into text with
// QString::fromUtf8.
const char *demoShare = "复制这段内容 https://pan.baidu.com/s/1demo 提取码: ab12";

// Each line of --json output as an object; a line that is not a JSON object becomes an empty one,
// which has no "event".
QList<QJsonObject> jsonLines(const QByteArray &output)
{
    QList<QJsonObject> objects;
    QList<QByteArray> lines = output.split('\n');
    // Splitting "a\nb\n" gives "a", "b" and an empty piece, and only that last piece is dropped.
    // An empty line in the middle stays and becomes an empty object, so the callers notice it. The
    // split gives at least one piece even for empty output, so last() has something to read.
    if (lines.last().isEmpty()) // after the last line break
        lines.removeLast();
    for (const QByteArray &line : std::as_const(lines)) {
        // A line that does not parse gives a null document, for which isObject() is false. Arrays
        // and bare values take the same way to the empty object, so the list keeps one entry per
        // line of output.
        const QJsonDocument document = QJsonDocument::fromJson(line);
        objects.append(document.isObject() ? document.object() : QJsonObject());
    }
    return objects;
}

// The result runs parallel to the given lines: events.at(i) belongs to lines.at(i), and tests use
// an index found in one list to read the other. A line without an event yields an empty string, so
// contains(QString()) finds stray output.
QStringList eventsOf(const QList<QJsonObject> &lines)
{
    QStringList events;
    for (const QJsonObject &line : lines)
        events.append(line.value(QStringLiteral("event")).toString());
    return events;
}

} // namespace

// Each test builds its own fixture with a fake service, fake storage and a save folder, then
// creates a runner for each command-line run. A run that needs no interference goes through run(),
// which hands back the exit code. A run to be stopped half-way is held by RunningCli, while the
// test waits for a known state, raises a signal or calls interrupt(), and then asks for the exit
// code. Disk, requests, telemetry and both outputs are checked afterwards, and a second runner on
// the same fixture finds what the first one left.
class TestCliRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void getExtractsAndDownloadsEveryFile()
    {
        CliFixture fixture;
        // The prepared task t1 fails on its first line and succeeds on the second. It holds two
        // files: a.bin with 300 * 1024 + 7 bytes, and a text file with a non-ASCII name and 5000
        // bytes.
        fixture.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 0);

        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2")}) {
            // The fake service lists its files in the order of their numbers, so file "1" is entry
            // 0 and file "2" is entry 1.
            const QJsonObject entry =
                fixture.service.files.value(QStringLiteral("t1")).at(fid.toInt() - 1).toObject();
            // The folder carries both the task id and the file number, so two files of the same
            // name in one task would still get separate places.
            const QString target = fixture.saveFolder() + QStringLiteral("/t1-") + fid + QLatin1Char('/') +
                                   entry.value(QStringLiteral("name")).toString();
            QVERIFY2(fileBytes(target) == fixture.service.contents.value(QStringLiteral("t1/") + fid),
                     qPrintable(target));
            // A download grows under the name with .part added. After a finished run only the
            // final name may be left.
            QVERIFY(!QFileInfo::exists(target + QStringLiteral(".part")));
        }
        // One login, one charge; the extraction was asked for exactly as the program asks.
        QCOMPARE(fixture.service.count(QStringLiteral("card/info")), 1);
        // Two lines were tried, yet the service got one extract request: changing from line A to
        // line B is the service's work and costs the user no second extraction.
        QCOMPARE(fixture.service.count(QStringLiteral("extract")), 1);
        // The body holds the bare link and the code as separate members, without the words around
        // them in the pasted text. Comparing the whole object also rules out additional members.
        QCOMPARE(fixture.service.bodies(QStringLiteral("extract")).first(),
                 (QJsonObject{{QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1demo")},
                              {QStringLiteral("pwd"), QStringLiteral("ab12")}}));
        // The runs' telemetry went out before the session closed.
        QCOMPARE(fixture.service.telemetry.size(), 2);

        // Only the beginning is compared as a block. What follows comes from the downloads and is
        // looked up line by line, wherever it stands.
        const QStringList lines = fixture.outputText().split(QLatin1Char('\n'));
        const QStringList expected{
            QStringLiteral("任务号：t1"),
            QStringLiteral("第 1 条 · 提取线路A · 正在提取…"),
            QStringLiteral("第 1 条 · 提取线路A · 本次提取未成功"),
            QStringLiteral("第 2 条 · 提取线路B · 正在提取…"),
            QStringLiteral("第 2 条 · 提取线路B · 提取成功"),
            QStringLiteral("提取成功"),
            QStringLiteral("本次仅计 1 次，不因切换线路重复扣次。"),
            QStringLiteral("任务 t1 · 2 个文件"),
        };
        QCOMPARE(lines.mid(0, expected.size()), expected);
        // Number, size and name are separated by tabs. The size is 5000 / 1024 = 4.88, shown with
        // one decimal as 4.9 KB.
        QVERIFY(lines.contains(QStringLiteral("2\t4.9 KB\t文档 b.txt")));
        // Where each file went: <save folder>/<tid>-<fid>/<name>.
        QVERIFY2(
            lines.contains(QStringLiteral("已保存到本机：") +
                           QDir::toNativeSeparators(fixture.saveFolder() + QStringLiteral("/t1-1/a.bin"))),
            qPrintable(fixture.outputText()));
        // The failed attempt on line A is part of a successful run, so it belongs to the normal
        // output and leaves the error output empty.
        QCOMPARE(fixture.errorText(), QString());
    }

#ifdef Q_OS_UNIX
    void everySignalCounts()
    {
        // The watcher has to exist before the first raise. Without a handler in place the default
        // action of these signals ends the test process.
        cli::InterruptWatcher watcher;
        QList<cli::StopRequest> requests;
        connect(&watcher, &cli::InterruptWatcher::interrupted, this,
                [&](cli::StopRequest request) { requests.append(request); });
        // All of them before the loop looks: they wait in the pipe together.
        for (const int number : {SIGINT, SIGINT, SIGTERM, SIGHUP})
            std::raise(number);
        // raise() returns after the handler has run in this thread, so the four signals are
        // recorded in the order of the list. The watcher reports them once the event loop turns,
        // which is what the retrying comparison does while it waits.
        QTRY_COMPARE(watcher.count(), 4);
        // Two equal signals in a row must arrive as two requests and not be merged, because the
        // second Ctrl-C has a meaning of its own.
        QCOMPARE(requests, (QList<cli::StopRequest>{cli::StopRequest::interrupt, cli::StopRequest::interrupt,
                                                    cli::StopRequest::terminate, cli::StopRequest::hangUp}));
    }
#endif

    void interruptKeepsThePartAndTheNextRunResumesIt_data()
    {
        // The exit codes follow the shell's convention of 128 plus the signal number: SIGINT is 2
        // and gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("json");
        QTest::newRow("Ctrl-C") << SIGINT << 130 << false;
        QTest::newRow("SIGTERM") << SIGTERM << 143 << false;
        QTest::newRow("SIGTERM, JSON lines") << SIGTERM << 143 << true;
#ifdef Q_OS_UNIX
        // SIGHUP is not among the signals of the C standard, so the row exists only where the
        // platform defines it.
        QTest::newRow("SIGHUP") << SIGHUP << 129 << false;
#endif
    }

    void interruptKeepsThePartAndTheNextRunResumesIt()
    {
        QFETCH(int, signalNumber);
        QFETCH(int, exitCode);
        QFETCH(bool, json);
        CliFixture fixture;
        const QByteArray content = CliFixture::randomBytes(256 * 1024);
        fixture.addFile(QStringLiteral("1"), QStringLiteral("big.bin"), content);
        // The storage sends the first 64 KiB and then nothing more.
        Response stalled;
        // The announced length is the whole 256 KiB while the body stops after a quarter of it.
        // The client therefore knows that more has to come and keeps waiting, which holds the run
        // at a fixed point for the signal.
        stalled.headers.emplaceBack("content-length", QByteArray::number(content.size()));
        stalled.chunks = {content.first(64 * 1024)};
        stalled.end = Response::End::stall;
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), stalled);
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        options.json = json;
        const QString target = fixture.saveFolder() + QStringLiteral("/t1-1/big.bin");

        {
            // The inner scope ends the first run completely: RunningCli goes first, then the
            // watcher, then the runner. The second run below starts with nothing but the files on
            // disk and the fixture.
            const auto runner = fixture.runner();
            cli::InterruptWatcher watcher;
            // The signal takes the same way as in the program: the watcher reports the kind of
            // stop, stopExitCode turns it into the number, and the runner stops with it. With the
            // runner as context object the connection ends when either side is destroyed.
            connect(&watcher, &cli::InterruptWatcher::interrupted, runner.get(),
                    [&](cli::StopRequest request) { runner->interrupt(cli::stopExitCode(request)); });
            RunningCli running(*runner, options);
            // The queue does not exist until the run has got as far as the files, hence the checks
            // before the first job is read. Waiting for exactly 65536 received bytes makes the
            // size of the kept part and the later range predictable.
            QTRY_VERIFY(runner->queue() && !runner->queue()->jobs().isEmpty() &&
                        runner->queue()->jobs().first()->received() == 64 * 1024);
            std::raise(signalNumber); // the real signal, through the watcher's pipe
            QCOMPARE(running.exitCode(), exitCode);
        }
        // The whole received piece must be on disk under the temporary name, and nothing under the
        // final one. Otherwise the next run could mistake a quarter of the file for the finished
        // file.
        QCOMPARE(QFileInfo(target + QStringLiteral(".part")).size(), 64 * 1024);
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY2(fixture.errorText().contains(QStringLiteral("已中断")), qPrintable(fixture.errorText()));
        if (json) {
            // The file ends paused; the summary carries the exit code the program ends with, and
            // the last line says why it ended.
            const QList<QJsonObject> lines = jsonLines(fixture.output.data());
            QStringList events = eventsOf(lines);
            // How many progress lines appear depends on timing, so they are taken out before the
            // order of the others is compared.
            events.removeAll(QStringLiteral("progress"));
            QCOMPARE(events,
                     (QStringList{QStringLiteral("task"), QStringLiteral("start"), QStringLiteral("end"),
                                  QStringLiteral("summary"), QStringLiteral("error")}));
            // Counted from the end, the last line is the error, the one before it the summary and
            // the third from last the end of the file. With one file stopped, the summary reports
            // one unfinished.
            QCOMPARE(lines.at(lines.size() - 3).value(QStringLiteral("state")), QStringLiteral("paused"));
            QCOMPARE(lines.at(lines.size() - 3).value(QStringLiteral("received")), 64 * 1024);
            QCOMPARE(lines.at(lines.size() - 2).value(QStringLiteral("unfinished")), 1);
            QCOMPARE(lines.at(lines.size() - 2).value(QStringLiteral("exit_code")), exitCode);
            QCOMPARE(lines.last().value(QStringLiteral("exit_code")), exitCode);
            QVERIFY(lines.last()
                        .value(QStringLiteral("message"))
                        .toString()
                        .startsWith(QStringLiteral("已中断")));
        }
        // The paused run's record was sent before the program ended.
        QCOMPARE(fixture.service.telemetry.size(), 1);
        // A paused download is reported as such and not as a failure.
        QCOMPARE(fixture.service.telemetry.first().value(QStringLiteral("status")), QStringLiteral("paused"));

        // Without the prepared stalling answer the storage serves the file from its contents, so
        // the second run can finish. The options stay unchanged, as when a user repeats the same
        // command.
        fixture.service.storageResponses.clear();
        const auto second = fixture.runner();
        QCOMPARE(run(second->run(options)), 0);
        QCOMPARE(fileBytes(target), content);
        QList<Request> storage;
        // The server keeps the requests of both runs in order of arrival. Logins, lists and links
        // are filtered out, which leaves one storage request for each run.
        for (const Request &request : fixture.service.server.requests()) {
            if (request.path.startsWith(QLatin1String("/storage/")))
                storage.append(request);
        }
        QCOMPARE(storage.size(), 2);
        QCOMPARE(storage.first().header("range"), QByteArray());
        // Ranges count from zero, so after 64 * 1024 = 65536 bytes on disk the first missing byte
        // is number 65536. The open end asks for the rest. The first request carried no range at
        // all.
        QCOMPARE(storage.last().header("range"), QByteArray("bytes=65536-"));
    }

    // A script retries until it gets 0: the first run is stopped by a real signal with some files
    // saved and one half-way, the second finishes the job without fetching or touching what was
    // saved, and a third one finds nothing to do.
    void runAgainFinishesTheJob()
    {
        CliFixture fixture;
        QHash<QString, QByteArray> contents;
        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}) {
            // Files 1 and 2 are small and finish at once. File 3 is large enough for its first 64
            // KiB to be only a part of it.
            contents.insert(fid, CliFixture::randomBytes(fid == QLatin1String("3") ? 256 * 1024 : 3000));
            fixture.addFile(fid, QStringLiteral("f") + fid + QStringLiteral(".bin"), contents.value(fid));
        }
        Response stalled; // file 3: the first 64 KiB, then nothing more
        stalled.headers.emplaceBack("content-length", QByteArray::number(256 * 1024));
        stalled.chunks = {contents.value(QStringLiteral("3")).first(64 * 1024)};
        stalled.end = Response::End::stall;
        fixture.service.storageResponses.insert(QStringLiteral("t1/3"), stalled);
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        // One arg() call fills both places of %1, so file 2 gives /t1-2/f2.bin. The call applies
        // to the literal alone, which leaves a percent sign in the save folder untouched. The
        // stated return type makes the result a real string even where string concatenation yields
        // a deferred expression.
        const auto target = [&](const QString &fid) -> QString {
            return fixture.saveFolder() + QStringLiteral("/t1-%1/f%1.bin").arg(fid);
        };
        // The list covers everything since the fixture was made. To look at one run, remember the
        // size before it and take what comes after.
        const auto storageRequests = [&] {
            QStringList paths;
            for (const Request &request : fixture.service.server.requests()) {
                if (request.path.startsWith(QLatin1String("/storage/")))
                    paths.append(request.path);
            }
            return paths;
        };

        {
            const auto runner = fixture.runner();
            cli::InterruptWatcher watcher;
            connect(&watcher, &cli::InterruptWatcher::interrupted, runner.get(),
                    [&](cli::StopRequest request) { runner->interrupt(cli::stopExitCode(request)); });
            RunningCli running(*runner, options);
            // The signal must come in one defined state: two files saved and the third stalled
            // with 65536 bytes. The size is checked before the jobs are read by index.
            QTRY_VERIFY(runner->queue() && runner->queue()->jobs().size() == 3 &&
                        runner->queue()->jobs().at(0)->state() == DownloadState::done &&
                        runner->queue()->jobs().at(1)->state() == DownloadState::done &&
                        runner->queue()->jobs().at(2)->received() == 64 * 1024);
            std::raise(SIGINT);
            QCOMPARE(running.exitCode(), 130);
        }
        QVERIFY(!QFileInfo::exists(target(QStringLiteral("3"))));
        QHash<QString, QDateTime> modified;
        // The times of the saved files are kept to tell an untouched file from one written again
        // with the same bytes, which a comparison of the contents could not do.
        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2")})
            modified.insert(fid, QFileInfo(target(fid)).lastModified());
        const qsizetype firstRequests = storageRequests().size();
        const qsizetype firstTelemetry = fixture.service.telemetry.size();

        fixture.service.storageResponses.clear();
        // Clearing the bytes does not move the device's write position. Without the seek the next
        // run would write at the old offset, behind a gap. The error output is not cleared, so
        // later checks on it cover the earlier runs too.
        fixture.output.buffer().clear();
        fixture.output.seek(0);
        const auto second = fixture.runner();
        QCOMPARE(run(second->run(options)), 0);
        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")})
            QCOMPARE(fileBytes(target(fid)), contents.value(fid));
        for (const QString &fid : {QStringLiteral("1"), QStringLiteral("2")}) {
            // An equal modification time shows that the second run left the file alone, and the
            // line in the output tells the user why nothing was fetched for it.
            QCOMPARE(QFileInfo(target(fid)).lastModified(), modified.value(fid));
            QVERIFY2(fixture.outputText().contains(QStringLiteral("已有完整文件，未重新下载：") +
                                                   QDir::toNativeSeparators(target(fid)) + QLatin1Char('\n')),
                     qPrintable(fixture.outputText()));
        }
        // Everything the storage was asked for since the first run is a single request, for file
        // 3. Files 1 and 2 are recognised from the disk alone.
        QCOMPARE(storageRequests().mid(firstRequests), QStringList{QStringLiteral("/storage/t1/3")});
        // The total counts files that were already there as saved, so a script that repeats the
        // command sees the whole task and not just the last piece.
        QVERIFY2(fixture.outputText().endsWith(QStringLiteral("共 3 个文件：已保存 3\n")),
                 qPrintable(fixture.outputText()));
        QCOMPARE(fixture.errorText().count(QStringLiteral("目标文件已存在")), 0);

        const qsizetype secondRequests = storageRequests().size();
        const qsizetype secondTelemetry = fixture.service.telemetry.size();
        // The second run downloaded something and so sent at least one record. The third run below
        // downloads nothing, and its count must stay where this one ends.
        QVERIFY(secondTelemetry > firstTelemetry);
        // The third run as a script follows it: each file ends done, saved before.
        fixture.output.buffer().clear();
        fixture.output.seek(0);
        options.json = true;
        const auto third = fixture.runner();
        QCOMPARE(run(third->run(options)), 0);
        const QList<QJsonObject> lines = jsonLines(fixture.output.data());
        // Files that need no download still get their end line, so a script can wait for one end
        // per file in every run.
        QCOMPARE(eventsOf(lines).count(QStringLiteral("end")), 3);
        for (const QJsonObject &line : lines) {
            if (line.value(QStringLiteral("event")) != QLatin1String("end"))
                continue;
            QCOMPARE(line.value(QStringLiteral("state")), QStringLiteral("done"));
            QCOMPARE(line.value(QStringLiteral("already_saved")), true);
            QCOMPARE(line.value(QStringLiteral("message")), QStringLiteral("已有完整文件，未重新下载"));
        }
        // The last line is the summary here, as no error follows it. Its three done files are all
        // ones saved by earlier runs.
        QCOMPARE(lines.last().value(QStringLiteral("done")), 3);
        QCOMPARE(lines.last().value(QStringLiteral("exit_code")), 0);
        // Finding nothing to do means no storage request, and below also no new direct link and no
        // telemetry record. The direct links add up to three in the first run, one in the second
        // and none in the third.
        QCOMPARE(storageRequests().size(), secondRequests);
        QCOMPARE(fixture.service.count(QStringLiteral("download")), 3 + 1); // links: first run, then file 3
        QCOMPARE(fixture.service.telemetry.size(), secondTelemetry);
    }

    void savedFileOfAnotherSizeStaysAnError()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        const QString target = fixture.saveFolder() + QStringLiteral("/t1-2/文档 b.txt");
        // Opening a file for writing does not create its folders, so the folder the download would
        // use is made first.
        QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
        QFile other(target);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // These 12 bytes stand where a file of 5000 is expected. The different size shows that it
        // is not an earlier download of the same file, so the run must neither accept nor replace
        // it.
        other.write("not the file");
        other.close();
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 1);
        // The exit code alone is not enough: the user's file must still hold its own bytes after
        // the refused download.
        QCOMPARE(fileBytes(target), QByteArray("not the file"));
        QVERIFY2(fixture.errorText().contains(QStringLiteral("目标文件已存在")),
                 qPrintable(fixture.errorText()));
    }

    void signalAfterEveryFileWasSaved()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        fixture.service.telemetryDelay = 300ms; // the run still sends its records when the signal comes
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        const auto runner = fixture.runner();
        cli::InterruptWatcher watcher;
        connect(&watcher, &cli::InterruptWatcher::interrupted, runner.get(),
                [&](cli::StopRequest request) { runner->interrupt(cli::stopExitCode(request)); });

        RunningCli running(*runner, options);
        // The size check matters twice: the queue may not hold its files yet, and all_of on an
        // empty list is true, which would report everything saved before anything started.
        const auto saved = [&] {
            return runner->queue() && runner->queue()->jobs().size() == 2 &&
                   std::all_of(runner->queue()->jobs().cbegin(), runner->queue()->jobs().cend(),
                               [](const DownloadJob *job) { return job->state() == DownloadState::done; });
        };
        QTRY_VERIFY(saved());
        // Both files are done and the run is held open only by the delayed telemetry. The stop
        // therefore has nothing left to interrupt.
        std::raise(SIGTERM);
        // SIGTERM would otherwise give 143. As every file was saved before it came, the run
        // reports success, and a script does not repeat work that is complete.
        QCOMPARE(running.exitCode(), 0);
        QCOMPARE(fixture.service.telemetry.size(), 2);
        QVERIFY2(!fixture.errorText().contains(QStringLiteral("已中断")), qPrintable(fixture.errorText()));
    }

#ifdef Q_OS_UNIX
    void interruptedGetPrintsTheCommandThatResumesIt_data()
    {
        // Each row pairs the moment of the stop with the sentence printed above the command, since
        // what waits for the user differs: a kept temporary file, or a task the service still
        // works on.
        QTest::addColumn<bool>("duringExtraction");
        QTest::addColumn<QString>("message");
        QTest::newRow("while downloading")
            << false << QStringLiteral("已中断：下载已暂停，临时文件已保留，运行以下命令即可继续：");
        // The service goes on extracting: the download command takes the files once it is ready.
        QTest::newRow("while the service extracts")
            << true
            << QStringLiteral("已中断：任务仍在服务端提取，提取完成后运行以下命令即可下载，无需再次提取：");
    }

    // The card is charged once: an interrupted get says how to go on without a new extraction, in
    // words the user's shell reads back exactly, and never with the card.
    void interruptedGetPrintsTheCommandThatResumesIt()
    {
        QFETCH(bool, duringExtraction);
        QFETCH(QString, message);
        CliFixture fixture;
        fixture.twoLineExtraction();
        if (duringExtraction) {
            // With the task answered as "importing" the run stays in its polling and does not
            // reach the files.
            fixture.service.statusAnswers.insert(
                QStringLiteral("t1"),
                {CliFixture::task("importing", {CliFixture::attempt("下载线路A", "running")})});
        }
        Response stalled;
        stalled.headers.emplaceBack("content-length", QByteArray::number(300 * 1024 + 7));
        // The first file stops after 1024 of its 307207 bytes. When the stop comes during the
        // extraction no download begins, so this answer goes unused there.
        stalled.chunks = {fixture.service.contents.value(QStringLiteral("t1/1")).first(1024)};
        stalled.end = Response::End::stall;
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), stalled);
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        // An apostrophe, spaces, a dollar sign, backquotes and non-ASCII letters: a shell would
        // split or change this path if the printed command did not quote it correctly.
        options.outputFolder = fixture.documents.path() + QStringLiteral("/it's $HOME `x` 下载");
        {
            const auto runner = fixture.runner();
            RunningCli running(*runner, options);
            if (duringExtraction) {
                // Two status requests show that the run is inside its polling loop and not just at
                // its first question. There is no queue yet at that point, because the files are
                // not known before the task is ready.
                QTRY_VERIFY(fixture.service.count(QStringLiteral("extract/status")) >= 2);
                QVERIFY(!runner->queue());
            } else {
                QTRY_VERIFY(runner->queue() && runner->queue()->jobs().size() == 2 &&
                            runner->queue()->jobs().first()->received() == 1024);
            }
            // A stop without an argument counts as Ctrl-C and ends with 130.
            runner->interrupt();
            QCOMPARE(running.exitCode(), 130);
        }
        // The id came first, before any attempt.
        QVERIFY(fixture.outputText().startsWith(QStringLiteral("任务号：t1\n")));
        const QStringList errorLines = fixture.errorText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The explanation and the command each take a line of their own, so the last line can be
        // copied as a whole.
        QCOMPARE(errorLines.size(), 2);
        QCOMPARE(errorLines.first(), message);
        const QString command = errorLines.last();
        // The command lands in terminals, logs and the shell's history, so it shows neither the
        // card nor the option that would carry it.
        QVERIFY2(!command.contains(QStringLiteral("CARD1")) && !command.contains(QStringLiteral("--card")),
                 qPrintable(command));

        // What sh makes of the line is the command line of a download into the same folder.
        QProcess shell;
        // "set --" makes the words of the command the shell's own arguments, and printf then
        // prints each on a line. The shell does the real splitting and unquoting, but the command
        // itself is not started.
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("set -- ") + command + QStringLiteral("; printf '%s\\n' \"$@\"")});
        QVERIFY(shell.waitForFinished());
        const QStringList words =
            QString::fromUtf8(shell.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The folder must come back as one word, equal to the original character by character.
        QCOMPARE(words, (QStringList{QStringLiteral("quarlo-cli"), QStringLiteral("download"),
                                     QStringLiteral("t1"), QStringLiteral("-o"), *options.outputFolder}));
        // The first word is the program's name and is dropped, as the parser expects arguments
        // only. The card is handed in separately, because the printed line leaves it out.
        const cli::ParsedArguments parsed = cli::parseArguments(words.mid(1), QStringLiteral("CARD1"));
        QCOMPARE(parsed.outcome, cli::ParsedArguments::Outcome::run);

        fixture.service.storageResponses.clear();
        const auto resumed = fixture.runner();
        // The parsed options are run as they are, which shows that the printed line is enough to
        // finish the task in the same folder.
        QCOMPARE(run(resumed->run(parsed.options)), 0);
        QCOMPARE(fileBytes(*options.outputFolder + QStringLiteral("/t1-1/a.bin")),
                 fixture.service.contents.value(QStringLiteral("t1/1")));
        // Over both runs the service got a single extract request, so resuming did not use the
        // card again.
        QCOMPARE(fixture.service.count(QStringLiteral("extract")), 1);
    }
#endif

    void interruptWhileTheExtractionRuns()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        // A task that stays "pending" keeps the run in the extraction, with no attempt to show
        // yet.
        fixture.service.statusAnswers.insert(QStringLiteral("t1"), {CliFixture::task("pending", {})});
        fixture.service.statusDelay = 5s; // a poll is on its way when Ctrl-C comes
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        const auto runner = fixture.runner();

        RunningCli running(*runner, options);
        QTRY_COMPARE(fixture.service.count(QStringLiteral("extract/status")), 1);
        runner->interrupt();
        // The limit of 2 s is shorter than the 5 s the service takes for its answer. The run can
        // only meet it by giving up the request under way and not by waiting for it.
        QCOMPARE(running.exitCode(2s), 130);
        QCOMPARE(fixture.service.count(QStringLiteral("download/list")), 0);
        // The command stands on the second line, so only the first is compared here.
        QCOMPARE(
            fixture.errorText().section(QLatin1Char('\n'), 0, 0),
            QStringLiteral("已中断：任务仍在服务端提取，提取完成后运行以下命令即可下载，无需再次提取："));
    }

    void openDownloadsTheNamedFileOnly()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        // The link refers to a task whose extraction is over, so the run goes on to the files
        // without extracting.
        fixture.service.statusAnswers.insert(QStringLiteral("t1"), {CliFixture::task("ready", {})});
        cli::CliOptions options = CliFixture::options(Command::open);
        options.link = QStringLiteral("quarlodl://download?tid=t1&fid=2");
        options.outputFolder = fixture.documents.path() + QStringLiteral("/elsewhere");
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 0);
        QVERIFY(fixture.outputText().contains(QStringLiteral("已接收网页任务，开始下载 1 个文件\n")));
        const QDir folder(*options.outputFolder);
        // The task has two files, but only the folder of the file named in the link may appear. A
        // folder for file 1 would mean that the fid was ignored.
        QCOMPARE(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("t1-2")});
        QCOMPARE(fileBytes(folder.filePath(QStringLiteral("t1-2/文档 b.txt"))),
                 fixture.service.contents.value(QStringLiteral("t1/2")));
    }

    // --limit-rate and --connections reach the queue that takes the run's files.
    void queueTakesTheSpeedLimitAndTheConnections()
    {
        CliFixture fixture;
        const cli::CliEnvironment environment = fixture.environment();
        // This test goes below the runner and queues the files itself, so it has to provide the
        // session and also to end it. The queue is declared after the session and is thus
        // destroyed before it.
        ServiceSession session(
            std::make_shared<NetdiskApi>(environment.network.serviceRoot, environment.network));
        const cli::QueueOutcome queued = cli::queueFiles(
            session, environment, [](const DownloadJob &) {}, fixture.saveFolder(), QStringLiteral("t1"), {},
            false, 3 << 20, 4);
        QVERIFY(queued.queue);
        // 3 << 20 is 3145728 bytes per second, or 3 MiB. The wider type on the right matches what
        // the queue returns, as the comparison macro wants equal types.
        QCOMPARE(queued.queue->rateLimit(), qint64(3 << 20));
        QCOMPARE(queued.queue->connections(), 4);
        // Shutting down is only started here. Running the second call to its end lets the session
        // finish its work before it is destroyed.
        session.shutDown();
        run(session.shutDownFinished());
    }

    void failures_data()
    {
        // The situation is a key that the test below turns into options and service answers. Exit
        // code 2 marks input refused before any request is sent, 1 a run that failed after
        // contacting the service.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("contactsService");
        QTest::addColumn<bool>("json"); // the reason is also the last line on stdout

        QTest::newRow("every line tried")
            << "exhausted" << 1 << "可用线路已全部尝试\n已尝试 2 条线路，没有其他可用线路\n"
            << true << false;
        QTest::newRow("stopped without attempts")
            << "expired" << 1 << "本次提取已结束\n链接已过期\n可关闭弹窗" << true << false;
        QTest::newRow("no share link in the text")
            << "no share" << 2 << "请粘贴百度网盘分享链接" << false << false;
        QTest::newRow("card refused") << "bad card" << 1 << "卡密无效" << true << false;
        QTest::newRow("hand-off of a task still extracting")
            << "handoff pending" << 1 << "任务不可下载，请确认使用同一卡密且提取已完成" << true << false;
        QTest::newRow("malformed hand-off link")
            << "handoff malformed" << 2 << "无效的下载器任务链接" << false << false;
        QTest::newRow("file number not in the task")
            << "unknown fid" << 1 << "该卡密下未找到指定文件" << true << false;
        QTest::newRow("one file fails, the other is saved")
            << "storage refuses" << 1 << "a.bin：" << true << false;
        QTest::newRow("card refused, as JSON") << "bad card" << 1 << "卡密无效" << true << true;
        QTest::newRow("every line tried, as JSON")
            << "exhausted" << 1 << "已尝试 2 条线路，没有其他可用线路" << true << true;
        QTest::newRow("malformed hand-off link, as JSON")
            << "handoff malformed" << 2 << "无效的下载器任务链接" << false << true;
    }

    void failures()
    {
        QFETCH(QString, situation);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(bool, contactsService);
        QFETCH(bool, json);

        CliFixture fixture;
        fixture.twoLineExtraction();
        // Every situation starts as an extraction with a valid share and card, and the branches
        // change only what makes it fail.
        cli::CliOptions options = CliFixture::options(Command::extract);
        options.share = QString::fromUtf8(demoShare);
        options.json = json;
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
            // Both keys share the branch: "pending" gives a well-formed download link, while the
            // other asks for an upload, which is no hand-off the program knows.
            options.link = situation.endsWith(QLatin1String("pending"))
                               ? QStringLiteral("quarlodl://download?tid=t1")
                               : QStringLiteral("quarlodl://upload?tid=t1");
        } else {
            // The remaining branch serves both download situations, and any key not matched above
            // lands here too. A new row needs its own branch, or it runs as a download with file 1
            // refused.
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
        // The user should read a sentence, not the name of an exception type that slipped through
        // to the top.
        QVERIFY2(!fixture.errorText().contains(QLatin1String("Exception")), qPrintable(fixture.errorText()));
        // Bad input must be noticed before anything is sent, so those rows expect no request at
        // all, not even a login.
        QCOMPARE(!fixture.service.server.requests().isEmpty(), contactsService);
        if (situation == QLatin1String("unknown fid")) // a wrong number downloads nothing at all
            QVERIFY(!QFileInfo::exists(fixture.saveFolder()));
        // One refused file must not stop the other: file 2 is saved although the run ends with 1.
        if (situation == QLatin1String("storage refuses"))
            QVERIFY(QFileInfo::exists(fixture.saveFolder() + QStringLiteral("/t1-2/文档 b.txt")));
        if (json) {
            const QList<QJsonObject> lines = jsonLines(fixture.output.data());
            // The emptiness check comes first because last() below needs at least one line. An
            // empty event name would be a line that is not one of the run's JSON objects.
            QVERIFY2(!lines.isEmpty() && !eventsOf(lines).contains(QString()),
                     qPrintable(fixture.outputText()));
            QCOMPARE(lines.last().value(QStringLiteral("event")), QStringLiteral("error"));
            QCOMPARE(lines.last().value(QStringLiteral("exit_code")), exitCode);
            // In JSON mode the reason appears twice: in this last line for scripts, and on the
            // error output, already checked above, for people.
            QVERIFY2(lines.last().value(QStringLiteral("message")).toString().contains(message),
                     qPrintable(fixture.outputText()));
        }
    }

    void lostSessionLogsInAgainOncePerCall_data()
    {
        // With "always" false the session is refused once and then accepted again; with true it is
        // refused each time the endpoint is asked.
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("always");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("logins");
        QTest::newRow("the file list") << "download/list" << false << 0 << 2;
        QTest::newRow("a direct link") << "download" << false << 0 << 2;
        QTest::newRow("refused again after the login") << "download/list" << true << 1 << 2;
    }

    void lostSessionLogsInAgainOncePerCall()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, always);
        QFETCH(int, exitCode);
        QFETCH(int, logins);
        CliFixture fixture;
        fixture.twoLineExtraction();
        // The session is lost at one endpoint only, so the rows can tell the file list from the
        // request for a direct link.
        fixture.service.sessionLostAt.insert(endpoint, always);
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        options.fids = {QStringLiteral("2")};
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), exitCode);
        // Two logins are the one at the start and the one after the refusal. The row that is
        // refused again also expects two, so a second refusal must not lead to a third login.
        QCOMPARE(fixture.service.count(QStringLiteral("card/info")), logins);
        // Each login with the card the run holds.
        for (const QJsonObject &body : fixture.service.bodies(QStringLiteral("card/info")))
            QCOMPARE(body.value(QStringLiteral("code")), QStringLiteral("CARD1"));
        if (exitCode == 0) {
            QCOMPARE(fileBytes(fixture.saveFolder() + QStringLiteral("/t1-2/文档 b.txt")),
                     fixture.service.contents.value(QStringLiteral("t1/2")));
        } else {
            // The endpoint was asked once, then once more after the new login, and then the run
            // gave up. Without this limit a service that always refuses would keep the program
            // busy for ever.
            QCOMPARE(fixture.service.count(endpoint), 2);
            QVERIFY2(fixture.errorText().contains(QStringLiteral("请先验证卡密")),
                     qPrintable(fixture.errorText()));
        }
    }

    // The system says what went wrong, not where: the line says what failed and on which path.
    void fileSystemFailureSaysWhatAndWhere()
    {
        CliFixture fixture;
        fixture.twoLineExtraction();
        // A plain file stands where the save path needs a folder, so creating anything below it
        // fails whatever rights the user has.
        const QString blocker = fixture.documents.path() + QStringLiteral("/a file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        cli::CliOptions options = CliFixture::options(Command::download);
        options.tid = QStringLiteral("t1");
        options.fids = {QStringLiteral("2")};
        options.outputFolder = blocker + QStringLiteral("/below");
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), 1);
        // The queue stays available after the run has ended, so the failed job can still be asked
        // for its error.
        const DownloadJob *job = runner->queue()->jobs().first();
        const QString folder = QDir::toNativeSeparators(*options.outputFolder + QStringLiteral("/t1-2"));
        // The line is built from the file's name, what was tried, the folder, and the system's
        // text. Comparing the start of the output in full also pins the order of these parts.
        const QString expected = QStringLiteral("文档 b.txt：无法创建或打开保存文件夹 ") + folder +
                                 QStringLiteral("：") + *job->error() + QLatin1Char('\n');
        QVERIFY2(fixture.errorText().startsWith(expected), qPrintable(fixture.errorText()));
        // The job keeps the system's own text, as the program shows it.
        QVERIFY(!job->error()->contains(QStringLiteral("无法创建")));
        // An empty text would let the comparison above succeed with nothing after the last colon.
        QVERIFY(!job->error()->isEmpty());
    }

    void quietPrintsOnlyErrorsAndTheSummary_data()
    {
        // Progress is drawn differently on a terminal, so both kinds of output must be seen to
        // stay quiet.
        QTest::addColumn<bool>("terminal");
        QTest::newRow("pipe") << false;
        QTest::newRow("terminal") << true;
    }

    void quietPrintsOnlyErrorsAndTheSummary()
    {
        QFETCH(bool, terminal);
        CliFixture fixture;
        fixture.twoLineExtraction();
        // File 1 is refused so that the run has an error to print beside the saved file 2.
        fixture.service.storageResponses.insert(QStringLiteral("t1/1"), Response::json("{}", 404));
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        options.quiet = true;
        // The runner is built by hand because the environment has to say whether the output is a
        // terminal.
        cli::CliRunner runner(fixture.environment(terminal), &fixture.output, &fixture.errors);

        QCOMPARE(run(runner.run(options)), 1);
        // The task, to pick it up again, and what became of the files: no attempts, no bars; the
        // summary comes after the errors.
        QCOMPARE(fixture.outputText(),
                 QStringLiteral("任务号：t1\n任务 t1 · 2 个文件\n共 2 个文件：已保存 1，失败 1\n"));
        QVERIFY2(fixture.errorText().startsWith(QStringLiteral("a.bin：")), qPrintable(fixture.errorText()));
        // One failed file gives one error line, and the summary is not repeated there.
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
        // The list is a single array on one line, not one object per line as in the download's
        // output.
        QCOMPARE(fixture.outputText().count(QLatin1Char('\n')), 1);
        // File numbers are strings and sizes are plain byte counts, 307207 and 5000, not the
        // rounded figures shown to people.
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

    void downloadAsJsonLines_data()
    {
        QTest::addColumn<Command>("command");
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QString>("refusedFid"); // the storage answers it with 404
        QTest::addColumn<int>("exitCode");
        QTest::newRow("download") << Command::download << false << QString() << 0;
        QTest::newRow("a file fails") << Command::download << false << QStringLiteral("2") << 1;
        QTest::newRow("get: the task id before the downloads") << Command::get << false << QString() << 0;
        QTest::newRow("-q leaves out progress and attempts") << Command::get << true << QString() << 0;
    }

    // A script follows the run on stdout alone: nothing there but JSON objects, a start line with
    // the real saved path before each file's end line, progress in between, and a summary whose
    // exit code is the program's.
    void downloadAsJsonLines()
    {
        QFETCH(Command, command);
        QFETCH(bool, quiet);
        QFETCH(QString, refusedFid);
        QFETCH(int, exitCode);
        CliFixture fixture;
        fixture.twoLineExtraction();
        // 8 * 16 * 1024 = 131072 bytes, sent below as eight pieces of 16384 bytes at 40 ms apart.
        // That spreads the file over roughly 0.3 s.
        const QByteArray slowContent = CliFixture::randomBytes(8 * 16 * 1024);
        fixture.addFile(QStringLiteral("3"), QStringLiteral("慢 c.bin"), slowContent);
        Response slow; // long enough for a few progress lines
        slow.headers.emplaceBack("content-length", QByteArray::number(slowContent.size()));
        for (qsizetype at = 0; at < slowContent.size(); at += 16 * 1024)
            slow.chunks.append(slowContent.mid(at, 16 * 1024));
        slow.chunkInterval = 40ms;
        fixture.service.storageResponses.insert(QStringLiteral("t1/3"), slow);
        if (!refusedFid.isEmpty())
            fixture.service.storageResponses.insert(QStringLiteral("t1/") + refusedFid,
                                                    Response::json("{}", 404));
        cli::CliOptions options = CliFixture::options(command);
        // Both the task id and the share are set for every row, and the command decides which of
        // them is used.
        options.tid = QStringLiteral("t1");
        options.share = QString::fromUtf8(demoShare);
        options.json = true;
        options.quiet = quiet;
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), exitCode);
        const QString shown = fixture.outputText();
        const QList<QJsonObject> lines = jsonLines(fixture.output.data());
        const QStringList events = eventsOf(lines);
        QVERIFY2(!events.isEmpty() && !events.contains(QString()), qPrintable(shown));
        // The task id comes before everything else, so a script that loses the run later can still
        // pick the task up.
        QCOMPARE(lines.first(), (QJsonObject{{QStringLiteral("event"), QStringLiteral("task")},
                                             {QStringLiteral("tid"), QStringLiteral("t1")}}));
        const qsizetype firstStart = events.indexOf(QStringLiteral("start"));
        if (command == Command::get) {
            const qsizetype extraction = events.indexOf(QStringLiteral("extraction"));
            // indexOf gives -1 for a missing event, and 0 is the task line, so "greater than 0"
            // excludes both. The files must be known before the first one starts.
            QVERIFY2(extraction > 0 && extraction < firstStart, qPrintable(shown));
            QCOMPARE(lines.at(extraction).value(QStringLiteral("ready")), true);
            QCOMPARE(lines.at(extraction).value(QStringLiteral("files")).toArray().size(), 3);
            // A, then B: each change of an attempt once.
            QCOMPARE(events.count(QStringLiteral("attempt")), quiet ? 0 : 4);
            // The line after the first attempt event is A's failure. Attempts are numbered from 1,
            // and a reason the service did not give is written as null, not left out.
            if (!quiet)
                QCOMPARE(lines.at(events.indexOf(QStringLiteral("attempt")) + 1),
                         (QJsonObject{{QStringLiteral("event"), QStringLiteral("attempt")},
                                      {QStringLiteral("index"), 1},
                                      {QStringLiteral("line"), QStringLiteral("提取线路A")},
                                      {QStringLiteral("status"), QStringLiteral("failed")},
                                      {QStringLiteral("text"), QStringLiteral("本次提取未成功")},
                                      {QStringLiteral("reason"), QJsonValue()}}));
        }

        const QJsonArray entries = fixture.service.files.value(QStringLiteral("t1"));
        for (const QJsonValue &entry : entries) {
            const QString fid = entry[QStringLiteral("fid")].toString();
            const QString name = entry[QStringLiteral("name")].toString();
            // The positions of each file's lines are collected so that their order can be
            // compared. Whatever is neither start nor end goes to the third list, where the check
            // below demands that it really is progress.
            QList<qsizetype> starts, ends, progress;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines.at(i).value(QStringLiteral("fid")) != fid)
                    continue;
                (events.at(i) == QLatin1String("start") ? starts
                 : events.at(i) == QLatin1String("end") ? ends
                                                        : progress)
                    .append(i);
            }
            QCOMPARE(starts.size(), 1);
            QCOMPARE(ends.size(), 1);
            // Lines of different files may be mixed, as they are downloaded side by side. The
            // order is promised only within one file.
            QVERIFY(starts.first() < ends.first());
            for (const qsizetype i : std::as_const(progress)) {
                QCOMPARE(events.at(i), QStringLiteral("progress"));
                QVERIFY(starts.first() < i && i < ends.first());
            }
            // Only the slow file lasts long enough to be sure of a progress line. The small ones
            // may end before the first is due, so nothing is demanded of them.
            if (fid == QLatin1String("3"))
                QVERIFY2(quiet ? progress.isEmpty() : !progress.isEmpty(), qPrintable(shown));
            const QJsonObject start = lines.at(starts.first());
            const QJsonObject end = lines.at(ends.first());
            // The script gets the path in the form the platform uses, the same on the start and
            // the end line.
            const QString path = QDir::toNativeSeparators(fixture.saveFolder() + QStringLiteral("/t1-") +
                                                          fid + QLatin1Char('/') + name);
            QCOMPARE(start.value(QStringLiteral("path")).toString(), path);
            QCOMPARE(start.value(QStringLiteral("name")).toString(), name);
            QCOMPARE(start.value(QStringLiteral("size")), entry[QStringLiteral("size")]);
            QCOMPARE(end.value(QStringLiteral("path")).toString(), path);
            if (fid == refusedFid) {
                QCOMPARE(end.value(QStringLiteral("state")), QStringLiteral("failed"));
                // The same words as the error line people read.
                const QString message = end.value(QStringLiteral("message")).toString();
                // An empty message would be found in any error line that names the file, so it is
                // excluded first.
                QVERIFY(!message.isEmpty());
                QVERIFY2(fixture.errorText().contains(name + QStringLiteral("：") + message),
                         qPrintable(fixture.errorText()));
                QVERIFY(!QFileInfo::exists(path));
            } else {
                QCOMPARE(end.value(QStringLiteral("state")), QStringLiteral("done"));
                QCOMPARE(end.value(QStringLiteral("message")), QStringLiteral("已保存到本机"));
                QCOMPARE(fileBytes(path), fixture.service.contents.value(QStringLiteral("t1/") + fid));
            }
        }

        const int failed = refusedFid.isEmpty() ? 0 : 1;
        // The sum is 307207 + 5000 + 131072 = 443279 bytes. In the row with a failure it is file 2
        // with its 5000 bytes that is refused, so 438279 were received while the total size stays
        // the same.
        const qint64 size = 300 * 1024 + 7 + 5000 + slowContent.size();
        QCOMPARE(events.count(QStringLiteral("summary")), 1);
        QCOMPARE(lines.last(), (QJsonObject{{QStringLiteral("event"), QStringLiteral("summary")},
                                            {QStringLiteral("tid"), QStringLiteral("t1")},
                                            {QStringLiteral("total"), 3},
                                            {QStringLiteral("done"), 3 - failed},
                                            {QStringLiteral("failed"), failed},
                                            {QStringLiteral("unfinished"), 0},
                                            {QStringLiteral("received"), failed ? size - 5000 : size},
                                            {QStringLiteral("size"), size},
                                            {QStringLiteral("exit_code"), exitCode}}));
        if (failed == 0)
            QCOMPARE(fixture.errorText(), QString());
    }

    // --verbose: requests, attempts and the session's end reach the error output (no terminal
    // here), the output a script reads stays as it was, and no secret is written anywhere.
    void verboseLogsWithoutSecrets()
    {
        // The first run, without logging, supplies the output to compare with. It has a fixture of
        // its own, so that neither finished files nor requests carry over.
        CliFixture quiet;
        quiet.twoLineExtraction();
        cli::CliOptions options = CliFixture::options(Command::get);
        options.share = QString::fromUtf8(demoShare);
        // The runner is a temporary that lives until the end of the whole statement, and so until
        // run() has finished with it.
        QCOMPARE(run(quiet.runner()->run(options)), 0);

        CliFixture fixture;
        fixture.twoLineExtraction();
        options.verbose = true;
        QCOMPARE(run(fixture.runner()->run(options)), 0);

        // The same lines up to the downloads, whose progress lines follow the clock.
        const QStringList quietLines = quiet.outputText().split(QLatin1Char('\n'));
        // The line naming the save folder ends the comparable part. It is left out itself, since
        // each fixture has its own folder.
        const qsizetype head = quietLines.indexOf(QStringLiteral("保存到：") + quiet.saveFolder());
        QVERIFY(head > 0);
        QCOMPARE(fixture.outputText().split(QLatin1Char('\n')).mid(0, head), quietLines.mid(0, head));
        QVERIFY(fixture.outputText().contains(
            QStringLiteral("已保存到本机：") +
            QDir::toNativeSeparators(fixture.saveFolder() + QStringLiteral("/t1-1/a.bin"))));
        const QString log = fixture.errorText();
        // These lines show that login, requests, attempts and the telemetry at the end all reach
        // the log, each from the category named in front.
        for (const char *line :
             {"quarlo.cli: logging in", "quarlo.api: POST card/info", "quarlo.api: POST extract",
              "quarlo.api: GET extract/status", "quarlo.download: attempt 1 of t1/1",
              "quarlo.download: t1/2 done", "quarlo.api: POST download/telemetry"})
            QVERIFY2(log.contains(QString::fromUtf8(line)), line);
        // A direct link shows its host and path only.
        QVERIFY2(log.contains(fixture.service.server.url(QStringLiteral("/storage/t1/1")).toString()),
                 qPrintable(log));
        // Both outputs are searched for the card, the session, the share's code and the signature
        // of the direct links. The failing value is shown as the message of the check.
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
        // Control characters become their visible symbols: 0x1b turns into the sign at U+2400 +
        // 0x1b, and 0x7f has a sign of its own. Characters without such a sign, U+202E and U+0085,
        // are written as their number in angle brackets.
        const QString shown = QStringLiteral("拒绝␛]52;c;aGk=␇␛[2J<U+202E>txt.exe<U+0085>␡");
        QTest::newRow("the service's own error") << Command::files << false << hostile << 1 << shown;
        QTest::newRow("a file list") << Command::files << false << QString() << 0
                                     << QStringLiteral("1\t11 B\t") + shown;
        // The saved name is the one made safe for the file system; what is left of it is shown.
        QTest::newRow("a download") << Command::download << false << QString() << 0
                                    << QStringLiteral("已保存到本机：");
        // Nothing is expected as text here, because the test reads the JSON itself and returns
        // before the expected string is used.
        QTest::newRow("a file list as JSON") << Command::files << true << QString() << 0 << QString();
        // The true text in the lines a script reads; people still read the error on stderr.
        QTest::newRow("a download as JSON lines") << Command::download << true << QString() << 0 << QString();
        QTest::newRow("the service's own error as a JSON line")
            << Command::download << true << hostile << 1 << shown;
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
        // The error is set on the file list, which both the listing and the download have to ask
        // for.
        if (!serviceError.isEmpty())
            fixture.service.errors.insert(QStringLiteral("download/list"), serviceError);
        cli::CliOptions options = CliFixture::options(command);
        options.tid = QStringLiteral("t1");
        options.json = json;
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(options)), exitCode);
        // The name on disk is decided during the run, so the expected line can only be completed
        // afterwards, with the job's own target path.
        if (command == Command::download && !json)
            expected += visibleText(QDir::toNativeSeparators(runner->queue()->jobs().first()->targetFile));
        const QString everything = fixture.outputText() + fixture.errorText();
        // This holds for JSON output too. JSON itself requires escapes only below U+0020, so the
        // writer has to escape 0x7f, U+0085 and U+202E in addition.
        for (const QChar raw : {QChar(0x1b), QChar(0x07), QChar(0x202E), QChar(0x85), QChar(0x7f)})
            QVERIFY2(!everything.contains(raw), qPrintable(everything));
        if (json && command == Command::files) { // the true name, escaped
            // Escaping changes only how the name is written: a parser gets back exactly what the
            // service sent. The command prints one array and no event lines, so the checks below
            // do not apply.
            QCOMPARE(QJsonDocument::fromJson(fixture.output.data()).array().first()[QStringLiteral("name")],
                     name);
            return;
        }
        // Where no text is expected, in the JSON download, this asks only for a line break. The
        // line break after the text makes sure that nothing follows it on the same line.
        QVERIFY2((exitCode == 0 ? fixture.outputText() : fixture.errorText())
                     .contains(expected + QLatin1Char('\n')),
                 qPrintable(everything));
        if (!json)
            return;
        // Each line one whole JSON object, the outside text in it as it was sent.
        const QList<QJsonObject> lines = jsonLines(fixture.output.data());
        QVERIFY2(!eventsOf(lines).contains(QString()), qPrintable(everything));
        if (exitCode == 0) {
            const QJsonObject start = lines.at(eventsOf(lines).indexOf(QStringLiteral("start")));
            QCOMPARE(start.value(QStringLiteral("name")).toString(), name);
        } else {
            QCOMPARE(lines.last().value(QStringLiteral("event")), QStringLiteral("error"));
            // The program may put words of its own in front of the service's text, but the text
            // itself must be whole and unchanged.
            QVERIFY(lines.last().value(QStringLiteral("message")).toString().endsWith(serviceError));
        }
    }

    void cardShowsItsUsesAndExpiry()
    {
        CliFixture fixture;
        // The time is built in the local zone and printed in the local zone, so the expected text
        // is the same wherever the test runs.
        const qint64 expiry = QDateTime(QDate(2027, 3, 4), QTime(5, 6)).toMSecsSinceEpoch();
        // The service may send the time as a number with a fraction. The added 0.9 ms must neither
        // make it invalid nor change the minute shown.
        fixture.service.cards.insert(QStringLiteral("CARD1"),
                                     QJsonObject{{QStringLiteral("quota_remain"), 7},
                                                 {QStringLiteral("expire_at"), double(expiry) + 0.9}});
        const auto runner = fixture.runner();
        QCOMPARE(run(runner->run(CliFixture::options(Command::card))), 0);
        QCOMPARE(fixture.outputText(),
                 QStringLiteral("剩余 7 次 · 单次解析上限以卡密为准\n到期：2027-03-04 05:06\n"));

        CliFixture bare;
        // A missing count is shown as a dash, and an expiry that is not a number drops its line
        // altogether.
        bare.service.cards.insert(QStringLiteral("CARD1"),
                                  QJsonObject{{QStringLiteral("expire_at"), QStringLiteral("soon")}});
        const auto second = bare.runner();
        QCOMPARE(run(second->run(CliFixture::options(Command::card))), 0);
        QCOMPARE(bare.outputText(), QStringLiteral("剩余 - 次 · 单次解析上限以卡密为准\n"));
    }

    void historyOneItemPerLine()
    {
        CliFixture fixture;
        fixture.service.history = {
            QJsonObject{{QStringLiteral("tid"), QStringLiteral("t9")},
                        {QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1a")},
                        {QStringLiteral("status"), QStringLiteral("ready")},
                        {QStringLiteral("file_count"), 3},
                        {QStringLiteral("extraction_line"), QStringLiteral("下载线路 B")}},
            QJsonObject{},
            QStringLiteral("not an item"),
        };
        const auto runner = fixture.runner();

        QCOMPARE(run(runner->run(CliFixture::options(Command::history))), 0);
        QCOMPARE(fixture.outputText(),
                 QStringLiteral("任务 t9 · https://pan.baidu.com/s/1a · ready · 3 个文件 · 提取线路 B\n"
                                "历史任务 · null · 0 个文件 · 提取线路未记录\n"));

        // A line break the service sends stays shown inside its member: one task, one line.
        CliFixture broken;
        // A task number sent as a number is shown like a string. The line's name with a break at
        // its end is not reworded as the plain one is, but shown as it came with the break made
        // visible.
        broken.service.history = {
            QJsonObject{{QStringLiteral("tid"), 5},
                        {QStringLiteral("status"), QStringLiteral("ready\nx")},
                        {QStringLiteral("extraction_line"), QStringLiteral("下载线路B\n")}}};
        const auto fourth = broken.runner();
        QCOMPARE(run(fourth->run(CliFixture::options(Command::history))), 0);
        QCOMPARE(broken.outputText(),
                 QStringLiteral("任务 5 · 历史任务 · ready\u240Ax · 0 个文件 · 下载线路B\u240A\n"));

        // No tasks is an ordinary answer, so it gets a sentence and the exit code 0.
        CliFixture empty;
        const auto second = empty.runner();
        QCOMPARE(run(second->run(CliFixture::options(Command::history))), 0);
        QCOMPARE(empty.outputText(), QStringLiteral("暂无提取记录\n"));

        // As JSON lines: one object per task, each member as the service gave it or null.
        fixture.output.buffer().clear();
        fixture.output.seek(0);
        cli::CliOptions options = CliFixture::options(Command::history);
        options.json = true;
        const auto third = fixture.runner();
        QCOMPARE(run(third->run(options)), 0);
        // Absent members are written as null, so each object has the same set of members and a
        // script need not test whether one is there.
        const QJsonObject none{{QStringLiteral("event"), QStringLiteral("history")},
                               {QStringLiteral("tid"), QJsonValue()},
                               {QStringLiteral("link"), QJsonValue()},
                               {QStringLiteral("status"), QJsonValue()},
                               {QStringLiteral("file_count"), QJsonValue()},
                               {QStringLiteral("line"), QJsonValue()}};
        QJsonObject first = none;
        first.insert(QStringLiteral("tid"), QStringLiteral("t9"));
        first.insert(QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1a"));
        first.insert(QStringLiteral("status"), QStringLiteral("ready"));
        first.insert(QStringLiteral("file_count"), 3);
        // Of the members compared here this is the one that differs from what the service sent,
        // since the line's name is reworded as in the text output.
        first.insert(QStringLiteral("line"), QStringLiteral("提取线路 B"));
        // Two objects for three entries: the string is passed over here as well.
        QCOMPARE(jsonLines(fixture.output.data()), (QList<QJsonObject>{first, none}));
    }
};

// The main function sets up an application object without a GUI, which gives the event loop that
// signals, timers and network need. The generated code is included after it, as a class with
// Q_OBJECT defined in a source file requires.
QTEST_GUILESS_MAIN(TestCliRun)
#include "test_cli_run.moc"
