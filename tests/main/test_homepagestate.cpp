#include "api/netdiskapi.h"
#include "coro.h"
#include "download/downloadqueue.h"
#include "errors.h"
#include "fakeservice.h"
#include "homepagestate.h"
#include "joblistmodel.h"
#include "testsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::FakeService;

// Stands in for the host's link channel: the state subscribes to it by signal signature.
class FakeLinks : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void deliverPending() {}
Q_SIGNALS:
    void linkReceived(const QUrl &link);
    void receiveFailed();
};

class TestHomePageState : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<QTemporaryDir> m_documents;
    std::unique_ptr<HomePageState> m_state;
    FakeLinks m_links;
    bool m_documentsMissing = false;
    bool m_openFolderWorks = true;
    QStringList m_openedFolders;

    // A started state against the fake service; the save folder is known after one turn of the
    // event loop unless the Documents folder is missing.
    HomePageState &startState()
    {
        HomePageState::Environment environment;
        environment.network = test::localSettings(m_service->root(), m_service->server.port());
        environment.pollPeriod = 40ms;
        environment.documentsFolder = [this]() -> QString {
            if (m_documentsMissing)
                throw FileFailure(QStringLiteral("没有文档目录"));
            return m_documents->path();
        };
        environment.openFolder = [this](const QString &folder) {
            m_openedFolders.append(folder);
            return m_openFolderWorks;
        };
        environment.makeQueue = [network = environment.network](NetdiskApi &api,
                                                                std::function<void()> onChange) {
            DownloadTimings timings;
            timings.retryDelayUnit = 20ms;
            timings.samplePeriod = 100ms;
            return std::make_unique<DownloadQueue>(
                [&api](const QString &tid, const QString &fid) { return api.resolve(tid, fid); },
                std::move(onChange), [&api](const QJsonObject &record) { api.reportDownload(record); },
                network, timings);
        };
        m_state = std::make_unique<HomePageState>(environment);
        m_state->setLinkChannel(&m_links);
        m_state->start();
        return *m_state;
    }

    void loggedIn(HomePageState &state)
    {
        state.setCardInput(QStringLiteral("CARD1"));
        test::run(state.runLogin());
        QVERIFY(state.loggedIn());
    }

    // Makes a ready task with these files the current one, as an extraction does.
    void readyTask(HomePageState &state, const QJsonValue &tid, const QJsonArray &files)
    {
        QJsonObject task = FakeService::task(QString(), QStringLiteral("ready"), 1);
        task.insert(QStringLiteral("tid"), tid);
        m_service->extractTask = task;
        m_service->files.insert(tid.isString() ? tid.toString() : QString::number(tid.toInteger()), files);
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        QCOMPARE(state.files().size(), files.size());
    }

    QString saveRoot() const
    {
        return m_documents->path() + QDir::separator() + QStringLiteral("Quarlo下载");
    }

    static QJsonObject file(const QString &fid, const QString &name, qint64 size)
    {
        return {{QStringLiteral("fid"), fid}, {QStringLiteral("name"), name}, {QStringLiteral("size"), size}};
    }

private Q_SLOTS:
    void init()
    {
        m_service = std::make_unique<FakeService>();
        m_service->cards.insert(QStringLiteral("CARD1"), QJsonObject{{QStringLiteral("quota_remain"), 9}});
        m_documents = std::make_unique<QTemporaryDir>();
        m_documentsMissing = false;
    }

    void cleanup()
    {
        if (m_state) {
            m_state->dispose();
            test::run(m_state->shutdownFinished());
        }
        m_state.reset();
        m_service.reset();
    }

    // --- login --------------------------------------------------------------------------------

    void loginNormalisesTheCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("blanks and lower case") << QStringLiteral(" card 1 ") << QStringLiteral("CARD1");
        QTest::newRow("tabs and line breaks") << QStringLiteral("ca\trd\r\n1") << QStringLiteral("CARD1");
        QTest::newRow("ideographic and no-break space")
            << QStringLiteral("c\u3000ar\u00a0d1") << QStringLiteral("CARD1");
    }
    void loginNormalisesTheCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        HomePageState &state = startState();
        state.setCardInput(typed);
        test::run(state.runLogin());
        QCOMPARE(
            m_service->bodies(QStringLiteral("card/info")).value(0).value(QStringLiteral("code")).toString(),
            sent);
        QCOMPARE(state.cardCode(), sent);
        QVERIFY(state.loggedIn());
        QCOMPARE(state.cardInput(), QString());
        QCOMPARE(state.notice(), QString());
        QVERIFY(!state.busy());
        QVERIFY(!state.hasTask()); // the service reported no latest task
    }

    void loginFailuresKeepTheCode()
    {
        HomePageState &state = startState();
        state.setCardInput(QStringLiteral(" \t\n\u3000\ufeff"));
        test::run(state.runLogin());
        QCOMPARE(state.notice(), QStringLiteral("请输入卡密"));
        QCOMPARE(m_service->count(QStringLiteral("card/info")), 0);

        state.setCardInput(QStringLiteral("wrong"));
        test::run(state.runLogin());
        QCOMPARE(state.notice(), QStringLiteral("卡密无效"));
        QVERIFY(!state.loggedIn());
        QCOMPARE(state.cardInput(), QStringLiteral("wrong"));
        QVERIFY(!state.busy());
    }

    void secondLoginWhileBusyIsIgnored()
    {
        HomePageState &state = startState();
        state.setCardInput(QStringLiteral("CARD1"));
        m_service->server.hold(true);
        auto first = state.runLogin();
        QVERIFY(state.busy());
        test::run(state.runLogin()); // returns at once
        m_service->server.hold(false);
        test::run(std::move(first));
        QCOMPARE(m_service->count(QStringLiteral("card/info")), 1);
    }

    void loginRestoresTheLatestTask()
    {
        QJsonObject failed = FakeService::task(QStringLiteral("t1"), QStringLiteral("failed"), 3);
        failed.insert(QStringLiteral("err"), QStringLiteral("已尝试 3 条线路，没有其他可用线路"));
        m_service->latestTask = failed;
        HomePageState &state = startState();
        loggedIn(state);
        QVERIFY(state.feedbackOpen());
        QCOMPARE(state.notice(), QStringLiteral("已尝试 3 条线路，没有其他可用线路"));
        QVERIFY(!state.isPollTimerRunning());

        cleanup();
        init();
        m_service->latestTask = FakeService::task(QStringLiteral("t2"), QStringLiteral("ready"), 1);
        m_service->files.insert(QStringLiteral("t2"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a.txt"), 3)});
        HomePageState &again = startState();
        loggedIn(again);
        QCOMPARE(again.files().size(), 1);
        QVERIFY(!again.feedbackOpen()); // ready on its first line
    }

    // --- extraction ---------------------------------------------------------------------------

    void extractionOpensTheDialogByTheRules()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->extractCard = QJsonObject{{QStringLiteral("quota_remain"), 8}};
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 1),
                                   FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 2)});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1)});
        state.setLinkInput(QStringLiteral("看看 https://pan.baidu.com/s/1AbC 提取码: x1Y2"));
        test::run(state.runExtract());
        const QJsonObject sent = m_service->bodies(QStringLiteral("extract")).value(0);
        QCOMPARE(sent.value(QStringLiteral("link")).toString(),
                 QStringLiteral("https://pan.baidu.com/s/1AbC"));
        QCOMPARE(sent.value(QStringLiteral("pwd")).toString(), QStringLiteral("x1Y2"));
        QCOMPARE(state.card().value(QStringLiteral("quota_remain")).toInt(), 8);
        QVERIFY(state.feedbackOpen()); // a new pending task
        QVERIFY(state.isPollTimerRunning());
        state.feedbackClosed();
        // Importing answers do not reopen it; ready after two attempts does.
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 3);
        QVERIFY(!state.feedbackOpen());
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 2)});
        QTRY_COMPARE(state.files().size(), 1);
        QVERIFY(state.feedbackOpen());
        QVERIFY(!state.isPollTimerRunning());
    }

    void readyOnTheFirstLineDoesNotOpenTheDialog()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1);
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        QVERIFY(!state.feedbackOpen());
        QCOMPARE(m_service->count(QStringLiteral("download/list")), 1);
        QCOMPARE(
            m_service->bodies(QStringLiteral("extract")).value(0).value(QStringLiteral("pwd")).toString(),
            QString());
    }

    void stopStatusesEndPolling_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QString>("notice");
        QTest::newRow("failed with err")
            << QStringLiteral("failed")
            << QJsonObject{{QStringLiteral("err"), QStringLiteral("分享已失效")},
                           {QStringLiteral("progress_text"), QStringLiteral("x")}}
            << QStringLiteral("分享已失效");
        QTest::newRow("expired with progress text")
            << QStringLiteral("expired")
            << QJsonObject{{QStringLiteral("progress_text"), QStringLiteral("已过期")}}
            << QStringLiteral("已过期");
        QTest::newRow("submitted without texts")
            << QStringLiteral("submitted") << QJsonObject{} << QStringLiteral("任务已停止");
        QTest::newRow("interrupted, null err")
            << QStringLiteral("interrupted") << QJsonObject{{QStringLiteral("err"), QJsonValue::Null}}
            << QStringLiteral("任务已停止");
    }
    void stopStatusesEndPolling()
    {
        QFETCH(QString, status);
        QFETCH(QJsonObject, extra);
        QFETCH(QString, notice);
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        QJsonObject stopped = FakeService::task(QStringLiteral("t1"), status, 1);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            stopped.insert(it.key(), it.value());
        m_service->statusAnswers.insert(QStringLiteral("t1"), {stopped});
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        state.feedbackClosed();
        QTRY_VERIFY(!state.isPollTimerRunning());
        QCOMPARE(state.notice(), notice);
        QVERIFY(state.feedbackOpen()); // the stop status is news
        const int polls = m_service->count(QStringLiteral("extract/status"));
        QTest::qWait(150);
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), polls);
    }

    void unknownStatusKeepsPollingAndOpensOnce()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(QStringLiteral("t1"),
                                        {FakeService::task(QStringLiteral("t1"), QStringLiteral("queued"))});
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        state.feedbackClosed();
        QTRY_VERIFY(state.feedbackOpen()); // entering the unknown status is news
        state.feedbackClosed();
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 4);
        QVERIFY(!state.feedbackOpen()); // staying in it is not
        QVERIFY(state.isPollTimerRunning());
    }

    void pollIsSkippedWhileOutstandingAndStaleAnswersAreDropped()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(QStringLiteral("t1"),
                                        {FakeService::task(QStringLiteral("t1"), QStringLiteral("failed"))});
        m_service->statusDelay = 400ms;
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        QTRY_COMPARE(m_service->count(QStringLiteral("extract/status")), 1);
        QVERIFY(state.polling());

        // A new task replaces t1 while its status answer is still out: that answer is stale.
        m_service->extractTask = FakeService::task(QStringLiteral("t2"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("importing"))});
        test::run(state.runExtract());
        QTest::qWait(150); // several ticks pass while the request is out
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), 1);
        QTRY_VERIFY(!state.polling());
        QCOMPARE(state.task().value(QStringLiteral("tid")).toString(), QStringLiteral("t2"));
        QVERIFY(state.isPollTimerRunning());
        QCOMPARE(state.notice(), QString()); // t1's "failed" never arrived
    }

    void failedPollsKeepTheTimer()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        m_service->errors.insert(QStringLiteral("extract/status"), QStringLiteral("服务维护中"));
        QTRY_COMPARE(state.notice(), QStringLiteral("查询任务失败：服务维护中"));
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 3);
        QVERIFY(state.isPollTimerRunning());
        m_service->errors.remove(QStringLiteral("extract/status"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        QTRY_VERIFY(!state.isPollTimerRunning());
    }

    void restoreEmptiesTheListAndPollsAgain()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1);
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1)});
        m_service->refreshAnswers.insert(
            QStringLiteral("t1"), FakeService::task(QStringLiteral("t1"), QStringLiteral("importing")));
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        QCOMPARE(state.files().size(), 1);
        test::run(state.runRestoreTask());
        QCOMPARE(state.files().size(), 0);
        QVERIFY(state.isPollTimerRunning());
    }

    // --- download hand-over -------------------------------------------------------------------

    void enqueueBuildsLocalPaths_data()
    {
        QTest::addColumn<QJsonValue>("tid");
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QJsonValue(QStringLiteral("t1"))
                               << file(QStringLiteral("42"), QStringLiteral("a.txt"), 5)
                               << QStringLiteral("t1-42") << QStringLiteral("a.txt");
        QTest::newRow("unusual characters") << QJsonValue(QStringLiteral("t.1/é"))
                                            << QJsonObject{{QStringLiteral("fid"), 7},
                                                           {QStringLiteral("name"), QStringLiteral("b")},
                                                           {QStringLiteral("size"), 1}}
                                            << QStringLiteral("t_1__-7") << QStringLiteral("b");
        QTest::newRow("outside the BMP")
            << QJsonValue(QStringLiteral("t\U0001F600")) << file(QStringLiteral("1"), QStringLiteral("c"), 1)
            << QStringLiteral("t__-1") << QStringLiteral("c");
        QTest::newRow("device name") << QJsonValue(QStringLiteral("t1"))
                                     << file(QStringLiteral("2"), QStringLiteral("CON.txt"), 1)
                                     << QStringLiteral("t1-2") << QStringLiteral("file_CON.txt");
        QTest::newRow("no name") << QJsonValue(QStringLiteral("t1"))
                                 << QJsonObject{{QStringLiteral("fid"), QStringLiteral("3")},
                                                {QStringLiteral("size"), 1}}
                                 << QStringLiteral("t1-3") << QStringLiteral("file");
    }
    void enqueueBuildsLocalPaths()
    {
        QFETCH(QJsonValue, tid);
        QFETCH(QJsonObject, entry);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.saveDirectory().isEmpty());
        readyTask(state, tid, QJsonArray{entry});
        m_service->server.hold(true); // nothing of the download itself matters here
        state.enqueue(entry);
        QCOMPARE(state.queue()->jobs().size(), 1);
        const DownloadJob &job = *state.queue()->jobs().first();
        const QString target = saveRoot() + QDir::separator() + folder + QDir::separator() + name;
        QCOMPARE(job.targetFile, target);
        QCOMPARE(job.partFile, target + QStringLiteral(".part"));
        QCOMPARE(job.name, name);
        m_service->server.hold(false);
    }

    void handoffWaitsForLoginFolderAndAction()
    {
        m_documentsMissing = true;
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 3),
                                           file(QStringLiteral("2"), QStringLiteral("b"), 3)});
        m_service->contents.insert(QStringLiteral("t1/1"), "abc");
        m_service->contents.insert(QStringLiteral("t1/2"), "def");
        HomePageState &state = startState();
        QTRY_VERIFY(state.notice().startsWith(QStringLiteral("无法获取保存目录：")));
        QVERIFY(state.saveDirectoryUnavailable()); // the save line asks for a folder meanwhile

        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=t1&fid=2")));
        QCOMPARE(state.notice(), QStringLiteral("请登录网页所用的同一卡密，随后自动开始下载"));
        loggedIn(state);
        QVERIFY(state.pendingHandoff().has_value()); // no folder yet
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), 0);

        // Choosing a folder is an action; its end lets the hand-off through.
        QSignalSpy picker(&state, &HomePageState::directoryPickerRequested);
        auto choosing = state.runChooseDirectory();
        QCOMPARE(picker.size(), 1);
        state.directoryChosen(QUrl::fromLocalFile(m_documents->path()));
        test::run(std::move(choosing));
        QTRY_COMPARE(state.notice(), QStringLiteral("已接收网页任务，开始下载 1 个文件"));
        QVERIFY(!state.pendingHandoff());
        QCOMPARE(state.queue()->jobs().size(), 1);
        QCOMPARE(state.queue()->jobs().first()->fid, QStringLiteral("2"));

        // The same link again queues nothing new but still counts the selected file.
        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=t1&fid=2")));
        QTRY_COMPARE(state.notice(), QStringLiteral("已接收网页任务，开始下载 1 个文件"));
        QCOMPARE(state.queue()->jobs().size(), 1);

        // A link that arrives during an action waits for its end; without fid it takes all.
        m_service->history = QJsonArray{};
        auto history = state.runHistory();
        QTRY_VERIFY(state.historyOpen());
        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=t1")));
        QCOMPARE(state.notice(), QStringLiteral("已接收网页下载任务"));
        QVERIFY(state.pendingHandoff().has_value());
        state.closeHistory();
        test::run(std::move(history));
        QTRY_COMPARE(state.notice(), QStringLiteral("已接收网页任务，开始下载 2 个文件"));
        QCOMPARE(state.queue()->jobs().size(), 2);
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), 3); // one per hand-off
    }

    void handoffFailures()
    {
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"))});
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("ready"), 1)});
        m_service->files.insert(QStringLiteral("t2"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 3)});
        QJsonObject numeric = FakeService::task(QStringLiteral("t3"), QStringLiteral("ready"));
        numeric.insert(QStringLiteral("tid"), 3);
        m_service->statusAnswers.insert(QStringLiteral("3"), {numeric});
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.saveDirectory().isEmpty());

        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=t1")));
        QTRY_COMPARE(state.notice(), QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));
        QVERIFY(!state.pendingHandoff());

        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=3")));
        QTRY_COMPARE(state.notice(), QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));

        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://download?tid=t2&fid=9")));
        QTRY_COMPARE(state.notice(), QStringLiteral("该卡密下未找到指定文件"));
        QCOMPARE(state.files().size(), 1); // t2 is the current task with its files shown
        QVERIFY(state.queue()->jobs().isEmpty());

        // An unreadable link shows its error and leaves a pending one alone.
        Q_EMIT m_links.linkReceived(QUrl(QStringLiteral("quarlodl://elsewhere?tid=t2")));
        QCOMPARE(state.notice(), QStringLiteral("FormatException: 无效的下载器任务链接"));
        Q_EMIT m_links.receiveFailed();
        QCOMPARE(state.notice(), QStringLiteral("无法接收网页任务，请重试"));
    }

    // --- the whole road and the shutdown ------------------------------------------------------

    void wholeFlowDownloadsEveryFile()
    {
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 131) ^ (i >> 9));
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 2)});
        m_service->files.insert(
            QStringLiteral("t1"),
            QJsonArray{file(QStringLiteral("1"), QStringLiteral("大文件.bin"), big.size()),
                       file(QStringLiteral("2"), QStringLiteral("small.txt"), 5),
                       file(QStringLiteral("3"), QStringLiteral("empty"), 0)});
        m_service->contents.insert(QStringLiteral("t1/1"), big);
        m_service->contents.insert(QStringLiteral("t1/2"), "hello");
        m_service->contents.insert(QStringLiteral("t1/3"), QByteArray());
        state.setLinkInput(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        test::run(state.runExtract());
        QTRY_COMPARE(state.files().size(), 3);
        state.enqueueAll();
        state.enqueueAll(); // a second press adds nothing, and says why
        QCOMPARE(state.queue()->jobs().size(), 3);
        QCOMPARE(state.notice(), QStringLiteral("“empty”已在下载列表中"));
        state.openJobFolder(0); // not done yet: nothing to show
        QVERIFY(m_openedFolders.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(state.queue()->jobs().begin(), state.queue()->jobs().end(),
                        [](const DownloadJob *job) { return job->state == DownloadState::done; }),
            20000);
        const QString folder = saveRoot() + QDir::separator() + QStringLiteral("t1-1");
        QFile saved(folder + QDir::separator() + QStringLiteral("大文件.bin"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(saved.readAll(), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(big, QCryptographicHash::Sha256));
        QVERIFY(!QFile::exists(saved.fileName() + QStringLiteral(".part")));
        QCOMPARE(QFileInfo(saveRoot() + QStringLiteral("/t1-3/empty")).size(), 0);
        QTRY_COMPARE(state.jobs()->rowCount(), 3);
        QCOMPARE(state.jobs()->data(state.jobs()->index(0), JobListModel::StatusLineRole).toString(),
                 QStringLiteral("已保存到本机 · 3.0 MB / 3.0 MB · 0 B/s"));

        // A finished job shows its folder; a platform that cannot says so and where it is.
        state.openJobFolder(0);
        QCOMPARE(m_openedFolders, QStringList{QDir::toNativeSeparators(folder)});
        m_openFolderWorks = false;
        state.openJobFolder(0);
        QCOMPARE(state.notice(),
                 QStringLiteral("无法打开文件夹，请手动前往：") + QDir::toNativeSeparators(folder));
    }

    void disposalPausesDownloadsAndSendsTelemetryBeforeClosing()
    {
        QFETCH(bool, switchCard);
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.saveDirectory().isEmpty());
        test::Response slow;
        slow.chunks = {QByteArray(1000, 'a'), QByteArray(1000, 'b')};
        slow.headers.emplaceBack("content-length", "1000000");
        slow.contentLength = false;
        slow.end = test::Response::End::stall;
        m_service->storageResponses.insert(QStringLiteral("t1/1"), slow);
        readyTask(state, QStringLiteral("t1"),
                  QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1000000)});
        state.enqueueAll();
        DownloadJob *job = state.queue()->jobs().first();
        QTRY_COMPARE(job->received, 2000);
        NetdiskApi *api = state.api();
        if (switchCard) {
            QSignalSpy replaced(&state, &HomePageState::replaceRequested);
            test::run(state.runSwitchCard());
            QCOMPARE(replaced.size(), 1);
        } else {
            state.dispose();
            test::run(state.shutdownFinished());
        }
        QCOMPARE(job->state, DownloadState::paused);
        QVERIFY(!api->sessionCookie()); // closed last
        const QList<test::Request> requests = m_service->server.requests();
        QVERIFY(std::any_of(requests.begin(), requests.end(), [](const test::Request &request) {
            return request.path == QLatin1String("/api/bdpan/download/telemetry") &&
                   request.body.contains(R"("status":"paused")");
        }));
    }
    void disposalPausesDownloadsAndSendsTelemetryBeforeClosing_data()
    {
        QTest::addColumn<bool>("switchCard");
        QTest::newRow("dispose") << false;
        QTest::newRow("card switch") << true;
    }
};

QTEST_GUILESS_MAIN(TestHomePageState)
#include "test_homepagestate.moc"
