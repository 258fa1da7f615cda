/*
 * Drives a complete HomePageState against a scripted local HTTP service and checks what the user
 * would see, what was requested and what lies on disk. A test fills in the answers of FakeService,
 * calls startState(), presses controls through act() and waits for notices, polls or queue jobs to
 * settle. The environment's callbacks read members of the test class, so some conditions can be
 * changed while the page runs, whereas the exit limit is fixed when the page is built. The queue
 * and the API client are reached through pointers that the environment's factory hook fills in.
 * After each test the page is disposed and its session closed while the service still runs, and
 * only then are the link channel and the service released.
 */
#include "api/netdiskapi.h"
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "download/jobs/savelayout.h"
#include "errors.h"
#include "fakeservice.h"
#include "handoff/linkchannel.h"
#include "main/actiongate.h"
#include "main/cardpanelstate.h"
#include "main/downloadcontroller.h"
#include "main/filelistmodel.h"
#include "main/homepagestate.h"
#include "main/joblistmodel.h"
#include "main/shareinputstate.h"
#include "main/tasktracker.h"
#include "testsettings.h"
#include "text/messages.h"
#include "widgets/extraction_feedback/extractionfeedbackviewmodel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

using namespace std::chrono_literals;
using namespace quarlo;
using test::FakeService;

// Qt Test runs each private slot as a test and calls init() and cleanup() around it. A slot ending
// in _data supplies rows for the slot of the same name, and each row gets its own init() and
// cleanup(), so rows don't share a page or a service.
class TestHomePageState : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // Holds the files that the downloads write. QTemporaryDir deletes its folder when destroyed,
    // which happens when init() puts a new one in its place or the test object goes away.
    std::unique_ptr<QTemporaryDir> m_documents;
    // Tests work with the reference that startState() returns, which dangles once cleanup() or
    // another startState() has replaced this object.
    std::unique_ptr<HomePageState> m_state;
    // The page that follows a card switch. It exists beside m_state for a while, so cleanup() has
    // to dispose of both.
    std::unique_ptr<HomePageState> m_nextState;
    // Never listens: links are fed in as the launch's own arguments.
    std::unique_ptr<LinkChannel> m_links;
    // Looked up each time the page asks for the Documents folder, so set it before startState() to
    // make the first lookup fail.
    bool m_documentsMissing = false;
    // Appended to the Documents path as it stands; "/" yields a folder with a trailing separator.
    QString m_documentsSuffix;
    // What the openFolder callback reports back. It is read at each call, so a test can flip it
    // while the page runs.
    bool m_openFolderWorks = true;
    // Copied into the environment when it is built, unlike the folder flags, so a change after
    // startState() has no effect on the running page.
    std::chrono::milliseconds m_exitWaitLimit = 300ms;
    // Folders the page asked to show, in order, recorded whether or not the callback then reports
    // success.
    QStringList m_openedFolders;
    // What the state built through its queue factory.
    NetdiskApi *m_api = nullptr;
    // Like m_api, this only points at an object made for the page and owns nothing. A second page
    // built from environment() goes through the same hook and overwrites both pointers.
    DownloadQueue *m_queue = nullptr;

    // Needs a live m_service, since the network settings take its address and port. The callbacks
    // capture this test object, so it must outlive every page built from the result.
    HomePageState::Environment environment()
    {
        HomePageState::Environment environment;
        environment.network = test::localSettings(m_service->root(), m_service->server.port());
        // Short enough that the tests' waits span several ticks: a wait of 150 ms covers three
        // whole periods, and the 600 ms window of pollsGoOn() covers fifteen.
        environment.pollPeriod = 40ms;
        environment.exitWaitLimit = m_exitWaitLimit;
        environment.documentsFolder = [this]() -> QString {
            // Throwing is how a missing folder is reported to the page, which turns it into a
            // notice and an unavailable save folder rather than an empty path.
            if (m_documentsMissing)
                throw FileFailure(QStringLiteral("没有文档目录"));
            return m_documents->path() + m_documentsSuffix;
        };
        environment.openFolder = [this](const QString &folder) {
            m_openedFolders.append(folder);
            return m_openFolderWorks;
        };
        // Retries and speed samples run on short periods so that whole downloads fit into the
        // tests' timeouts.
        environment.downloadTimings.retryDelayUnit = 20ms;
        environment.downloadTimings.samplePeriod = 100ms;
        // Gives the tests the very queue and client that the page uses, so they can look at jobs
        // and at the session cookie directly.
        environment.queueMade = [this](DownloadQueue &queue, NetdiskApi &api) {
            m_api = &api;
            m_queue = &queue;
        };
        return environment;
    }

    // A started state against the fake service; the save folder is known after one turn of the
    // event loop unless the Documents folder is missing.
    HomePageState &startState()
    {
        // The assignment would destroy an earlier page without waiting for its session to close,
        // so a test that wants a second run calls cleanup() and init() first.
        m_state = std::make_unique<HomePageState>(environment());
        m_state->setLinkChannel(m_links.get());
        m_state->start();
        return *m_state;
    }

    // Presses a control that starts an action, as the screen does, and waits until the action is
    // over. A refused press, or an action that fails before its first wait, ends at once.
    template <typename Press> void act(HomePageState &state, Press press)
    {
        // QSignalSpy::wait() waits for a further emission, so it is called only while the gate is
        // still busy; for an action that is already over it would sit out the full 5 seconds and
        // fail. A failed QVERIFY returns from this helper alone, and the calling test goes on with
        // the failure recorded.
        QSignalSpy ended(state.actions(), &ActionGate::actionEnded);
        press();
        if (state.actions()->busy())
            QVERIFY(ended.wait(5000));
    }

    // Several tests read the notice right after this call without running the event loop, so they
    // rely on the page reacting to a link within the call.
    void sendLink(const QString &link) { m_links->setStartArguments({link}); }

    // Uses the one code that init() registers with the service. The login also restores whatever
    // latestTask holds, so a test that wants a restored task sets it before calling this.
    void loggedIn(HomePageState &state)
    {
        state.cardPanel()->setCardInput(QStringLiteral("CARD1"));
        act(state, [&] { state.cardPanel()->login(); });
        QVERIFY(state.cardPanel()->loggedIn());
    }

    // Returns when the extract action is over. Status polling of an unfinished task goes on after
    // that, so answers for later polls can still be changed.
    void submit(HomePageState &state, const QString &text = QStringLiteral("https://pan.baidu.com/s/1AbC"))
    {
        state.share()->setLinkText(text);
        act(state, [&] { state.tasks()->extract(); });
    }

    // Makes a ready task with these files the current one, as an extraction does.
    void readyTask(HomePageState &state, const QJsonValue &tid, const QJsonArray &files)
    {
        // The tid is inserted as the JSON value given, because a service may send a number where a
        // string is usual; task() itself takes only strings.
        QJsonObject task = FakeService::task(QString(), QStringLiteral("ready"), 1);
        task.insert(QStringLiteral("tid"), tid);
        m_service->extractTask = task;
        // The script is keyed by text, so the number 3 is stored under "3". The files must be in
        // place before submit(), because a task that is ready at once has its list fetched within
        // the extract action.
        m_service->files.insert(tid.isString() ? tid.toString() : QString::number(tid.toInteger()), files);
        submit(state);
        // No waiting here: the list must already be in when the action ends.
        QCOMPARE(state.tasks()->files()->count(), files.size());
    }

    int requests(const QString &endpoint) const { return m_service->count(endpoint); }

    // Whether status polls go on: a new one is sent within a few poll periods (and within the
    // service's answer delay).
    bool pollsGoOn()
    {
        // Compares counts instead of looking at a timer, so it proves that a request really went
        // out. A true result comes as soon as the count rises, while a false one costs the whole
        // 600 ms.
        const int before = requests(QStringLiteral("extract/status"));
        QDeadlineTimer deadline(600ms);
        while (!deadline.hasExpired()) {
            QTest::qWait(20);
            if (requests(QStringLiteral("extract/status")) > before)
                return true;
        }
        return false;
    }

    // The tid of the last status request sent.
    QString lastPolledTid() const
    {
        // Every status request overwrites the value, so the last one wins; the result is empty
        // when none was sent.
        QString tid;
        for (const test::Request &request : m_service->server.requests()) {
            if (request.path.endsWith(QLatin1String("/extract/status")))
                tid = QUrlQuery(request.query).queryItemValue(QStringLiteral("tid"));
        }
        return tid;
    }

    bool telemetrySent(const QByteArray &fragment) const
    {
        // The list is kept in a variable so that begin and end belong to the same container. The
        // fragment is matched against raw body bytes, so it must be spelled as compact JSON
        // without blanks, such as "status":"paused" with its quotes.
        const QList<test::Request> all = m_service->server.requests();
        return std::any_of(all.begin(), all.end(), [&](const test::Request &request) {
            return request.path == QLatin1String("/api/bdpan/download/telemetry") &&
                   request.body.contains(fragment);
        });
    }

    QString saveRoot() const
    {
        // The folder the page is expected to choose by itself. Tests that append paths with "/"
        // rely on Qt's file functions accepting it on each platform.
        return m_documents->path() + QDir::separator() + QStringLiteral("Quarlo下载");
    }

    static QJsonObject file(const QString &fid, const QString &name, qint64 size)
    {
        return {{QStringLiteral("fid"), fid}, {QStringLiteral("name"), name}, {QStringLiteral("size"), size}};
    }

    // A download that stalls after 2000 bytes of a million, running in the queue: the first of
    // `files`, all of which are queued.
    void startStalledDownload(HomePageState &state, const QJsonArray &files = {})
    {
        // Queuing needs a save folder, and that is known only after the event loop has turned, so
        // wait for it first.
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        test::Response slow;
        // Two pieces of 1000 bytes are sent under a hand-written length of 1000000. The transfer
        // therefore looks healthy but unfinished, which keeps the job running until something
        // stops it.
        slow.chunks = {QByteArray(1000, 'a'), QByteArray(1000, 'b')};
        slow.headers.emplaceBack("content-length", "1000000");
        slow.contentLength = false;
        slow.end = test::Response::End::stall;
        // The answer is tied to tid "t1" and fid "1", so a caller's own list must have fid "1" as
        // its first entry or the wait for 2000 bytes below would fail.
        m_service->storageResponses.insert(QStringLiteral("t1/1"), slow);
        readyTask(state, QStringLiteral("t1"),
                  files.isEmpty() ? QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1000000)}
                                  : files);
        state.downloads()->enqueueAll();
        // With no files given, one default entry is queued, hence the lower bound of 1.
        QCOMPARE(m_queue->jobs().size(), std::max<qsizetype>(files.size(), 1));
        // Waits for all the bytes the server will send, so the stop that follows hits a transfer
        // in mid-flight and not a job still asking for its link.
        QTRY_COMPARE(m_queue->jobs().first()->received(), 2000);
    }

private Q_SLOTS:
    // Runs before each test and each data row. The new folder matters as much as the new service:
    // a file left by an earlier test would count as already downloaded.
    void init()
    {
        m_service = std::make_unique<FakeService>();
        // The quota of 9 is what a login reports; a test can tell a later update from it by using
        // another number.
        m_service->cards.insert(QStringLiteral("CARD1"), QJsonObject{{QStringLiteral("quota_remain"), 9}});
        m_documents = std::make_unique<QTemporaryDir>();
        m_documentsMissing = false;
        m_documentsSuffix.clear();
        m_exitWaitLimit = 300ms;
        m_links = std::make_unique<LinkChannel>(QStringLiteral("quarlo-test-unused"));
    }

    // Also called by hand in the middle of a test, and safe for pages that were not started, since
    // null pointers are skipped.
    void cleanup()
    {
        for (auto *state : {&m_state, &m_nextState}) {
            if (*state) {
                (*state)->dispose();
                // Disposal only starts the shutdown. Waiting for sessionClosed() lets the last
                // requests, telemetry among them, reach the service before the page is destroyed.
                test::run((*state)->sessionClosed());
            }
            state->reset();
        }
        // Cleared once both pages are gone, as the pointers lead to objects made for them.
        m_api = nullptr;
        m_queue = nullptr;
        // The pages hold plain pointers to the channel and talk to the service's port, so both go
        // after the pages.
        m_links.reset();
        m_service.reset();
    }

    // --- login --------------------------------------------------------------------------------

    void loginNormalisesTheCode_data()
    {
        // Blanks are dropped anywhere in the code, not only at its ends, and letters are raised to
        // upper case: " card 1 " becomes "CARD1".
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("blanks and lower case") << QStringLiteral(" card 1 ") << QStringLiteral("CARD1");
        QTest::newRow("tabs and line breaks") << QStringLiteral("ca\trd\r\n1") << QStringLiteral("CARD1");
        // U+3000 and U+00A0 are blanks outside ASCII that come along easily with pasted text, so
        // they are removed like ordinary ones.
        QTest::newRow("ideographic and no-break space")
            << QStringLiteral("c\u3000ar\u00a0d1") << QStringLiteral("CARD1");
    }
    void loginNormalisesTheCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        HomePageState &state = startState();
        state.cardPanel()->setCardInput(typed);
        act(state, [&] { state.cardPanel()->login(); });
        // value(0) yields an empty object when no request was sent, so a missing login shows up as
        // a failed comparison instead of an out-of-range access.
        QCOMPARE(
            m_service->bodies(QStringLiteral("card/info")).value(0).value(QStringLiteral("code")).toString(),
            sent);
        QCOMPARE(state.cardPanel()->cardCode(), sent);
        QVERIFY(state.cardPanel()->loggedIn());
        // Success empties the input field, in contrast to a failed login, which leaves the typed
        // text for correction.
        QCOMPARE(state.cardPanel()->cardInput(), QString());
        QCOMPARE(state.actions()->notice(), QString());
        QVERIFY(!state.actions()->busy());
        QVERIFY(!state.tasks()->hasTask()); // the service reported no latest task
    }

    void loginFailuresKeepTheCode()
    {
        HomePageState &state = startState();
        // U+FEFF is a format character and not a space in Unicode, so stripping spaces alone would
        // leave it behind and send it as a code. The input has to count as empty, which is settled
        // without a request.
        state.cardPanel()->setCardInput(QStringLiteral(" \t\n\u3000\ufeff"));
        act(state, [&] { state.cardPanel()->login(); });
        QCOMPARE(state.actions()->notice(), QStringLiteral("请输入卡密"));
        QCOMPARE(m_service->count(QStringLiteral("card/info")), 0);

        state.cardPanel()->setCardInput(QStringLiteral("wrong"));
        act(state, [&] { state.cardPanel()->login(); });
        QCOMPARE(state.actions()->notice(), QStringLiteral("卡密无效"));
        QVERIFY(!state.cardPanel()->loggedIn());
        // The field keeps the text as typed, in lower case, and not the normalised form that was
        // sent.
        QCOMPARE(state.cardPanel()->cardInput(), QStringLiteral("wrong"));
        QVERIFY(!state.actions()->busy());
    }

    void secondLoginWhileBusyIsIgnored()
    {
        HomePageState &state = startState();
        state.cardPanel()->setCardInput(QStringLiteral("CARD1"));
        // Holding the answers keeps the first login unfinished, so the second press is sure to
        // meet a busy gate.
        m_service->server.hold(true);
        state.cardPanel()->login();
        QVERIFY(state.actions()->busy());
        state.cardPanel()->login(); // refused while the first runs
        m_service->server.hold(false);
        QTRY_VERIFY(!state.actions()->busy());
        QCOMPARE(m_service->count(QStringLiteral("card/info")), 1);
    }

    // Covers two restored tasks in one slot: a failed one opens the dialog, shows its error and is
    // not polled, while one that became ready on its first line just lists its files.
    void loginRestoresTheLatestTask()
    {
        QJsonObject failed = FakeService::task(QStringLiteral("t1"), QStringLiteral("failed"), 3);
        failed.insert(QStringLiteral("err"), QStringLiteral("已尝试 3 条线路，没有其他可用线路"));
        m_service->latestTask = failed;
        HomePageState &state = startState();
        loggedIn(state);
        QVERIFY(state.tasks()->feedbackOpen());
        QCOMPARE(state.actions()->notice(), QStringLiteral("已尝试 3 条线路，没有其他可用线路"));
        QVERIFY(!pollsGoOn());

        // Ends the first page and starts over with a new service, so the scripted answers have to
        // be set again. The reference "state" must not be used from here on.
        cleanup();
        init();
        m_service->latestTask = FakeService::task(QStringLiteral("t2"), QStringLiteral("ready"), 1);
        m_service->files.insert(QStringLiteral("t2"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a.txt"), 3)});
        HomePageState &again = startState();
        loggedIn(again);
        QCOMPARE(again.tasks()->files()->count(), 1);
        QVERIFY(!again.tasks()->feedbackOpen()); // ready on its first line
    }

    // --- extraction ---------------------------------------------------------------------------

    void extractionOpensTheDialogByTheRules()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->extractCard = QJsonObject{{QStringLiteral("quota_remain"), 8}};
        // The last answer repeats, so every poll after the first reports importing with two
        // attempts until the script is replaced below.
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 1),
                                   FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 2)});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1)});
        // The link and its code are picked out of surrounding text. The code keeps its letter
        // case, unlike a card code.
        state.share()->setLinkText(QStringLiteral("看看 https://pan.baidu.com/s/1AbC 提取码: x1Y2"));
        act(state, [&] { state.tasks()->extract(); });
        const QJsonObject sent = m_service->bodies(QStringLiteral("extract")).value(0);
        QCOMPARE(sent.value(QStringLiteral("link")).toString(),
                 QStringLiteral("https://pan.baidu.com/s/1AbC"));
        QCOMPARE(sent.value(QStringLiteral("pwd")).toString(), QStringLiteral("x1Y2"));
        // The card that came with the extract answer replaces the quota of 9 from the login.
        QCOMPARE(state.cardPanel()->quotaLine(), QStringLiteral("剩余 8 次 · 单次解析上限以卡密为准"));
        QVERIFY(state.tasks()->feedbackOpen()); // a new pending task
        QVERIFY(pollsGoOn());
        // Tells the page that the dialog was closed, so that a later open state can only come from
        // a new reason to open it.
        state.tasks()->feedbackClosed();
        // Importing answers do not reopen it; ready after two attempts does.
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 3);
        QVERIFY(!state.tasks()->feedbackOpen());
        // Swapping the script while polling runs lets the next poll find the task ready. Two
        // attempts make that worth showing, whereas one attempt would leave the dialog closed.
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 2)});
        QTRY_COMPARE(state.tasks()->files()->count(), 1);
        QVERIFY(state.tasks()->feedbackOpen());
        QVERIFY(!pollsGoOn());
    }

    void readyOnTheFirstLineDoesNotOpenTheDialog()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1);
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        QVERIFY(!state.tasks()->feedbackOpen());
        // A task that is ready in the extract answer needs no poll, and its list is fetched
        // exactly once before the action ends.
        QCOMPARE(m_service->count(QStringLiteral("download/list")), 1);
        QCOMPARE(
            m_service->bodies(QStringLiteral("extract")).value(0).value(QStringLiteral("pwd")).toString(),
            QString());
    }

    // The rows fix the order of the texts: err comes before progress_text, progress_text before
    // the fixed sentence. In the first row both are present and err wins; a null err counts as
    // absent.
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
        // Lays the row's fields over the plain task, so a row needs to name only the texts that
        // matter to it.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            stopped.insert(it.key(), it.value());
        m_service->statusAnswers.insert(QStringLiteral("t1"), {stopped});
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        state.tasks()->feedbackClosed();
        // A single check can already take 600 ms, and QTRY_VERIFY repeats it until one whole
        // window passes without a request.
        QTRY_VERIFY(!pollsGoOn());
        QCOMPARE(state.actions()->notice(), notice);
        QVERIFY(state.tasks()->feedbackOpen()); // the stop status is news
        const int polls = m_service->count(QStringLiteral("extract/status"));
        // 150 ms is more than three poll periods, so a timer still running would have raised the
        // count.
        QTest::qWait(150);
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), polls);
    }

    // A status the program does not know is treated as unfinished, so polling goes on. The dialog
    // opens on the change into it, and repeated answers with the same status must not open it
    // again after the user has closed it.
    void unknownStatusKeepsPollingAndOpensOnce()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(QStringLiteral("t1"),
                                        {FakeService::task(QStringLiteral("t1"), QStringLiteral("queued"))});
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        state.tasks()->feedbackClosed();
        QTRY_VERIFY(state.tasks()->feedbackOpen()); // entering the unknown status is news
        state.tasks()->feedbackClosed();
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 4);
        QVERIFY(!state.tasks()->feedbackOpen()); // staying in it is not
        QVERIFY(pollsGoOn());
    }

    void pollIsSkippedWhileOutstandingAndStaleAnswersAreDropped()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(QStringLiteral("t1"),
                                        {FakeService::task(QStringLiteral("t1"), QStringLiteral("failed"))});
        // Ten poll periods, so many ticks fall while the one request is out.
        m_service->statusDelay = 400ms;
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        QTRY_COMPARE(m_service->count(QStringLiteral("extract/status")), 1);

        // A new task replaces t1 while its status answer is still out: that answer is stale.
        m_service->extractTask = FakeService::task(QStringLiteral("t2"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("importing"))});
        act(state, [&] { state.tasks()->extract(); });
        QTest::qWait(150); // several ticks pass while the request is out
        // Replacing the task does not send a second request beside the first: polls are sent one
        // at a time, even when the outstanding one concerns the old task.
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), 1);
        // Once the late answer is in and dropped, the next tick asks about t2.
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 2);
        QCOMPARE(lastPolledTid(), QStringLiteral("t2"));
        QVERIFY(pollsGoOn());
        QCOMPARE(state.actions()->notice(), QString()); // t1's "failed" never arrived
    }

    // An error answer to a poll is shown with a prefix naming the query, but it does not end the
    // task. Polling continues and picks up the ready status once the service recovers.
    void failedPollsKeepTheTimer()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        m_service->errors.insert(QStringLiteral("extract/status"), QStringLiteral("服务维护中"));
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("查询任务失败：服务维护中"));
        QTRY_VERIFY(m_service->count(QStringLiteral("extract/status")) >= 3);
        QVERIFY(pollsGoOn());
        m_service->errors.remove(QStringLiteral("extract/status"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        QTRY_VERIFY(!pollsGoOn());
    }

    void restoreEmptiesTheListAndPollsAgain()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1);
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1)});
        // The refreshed task is importing again, so the files listed for its ready state no longer
        // hold and the list must be emptied while polling resumes.
        m_service->refreshAnswers.insert(
            QStringLiteral("t1"), FakeService::task(QStringLiteral("t1"), QStringLiteral("importing")));
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        QCOMPARE(state.tasks()->files()->count(), 1);
        act(state, [&] { state.tasks()->restoreTask(); });
        QCOMPARE(state.tasks()->files()->count(), 0);
        QVERIFY(pollsGoOn());
    }

    // --- download hand-over -------------------------------------------------------------------

    void enqueueBuildsLocalPaths_data()
    {
        // The tid is a raw JSON value and the entry a whole object, so that rows can use numbers
        // and leave fields out. The folder is built as tid, hyphen, fid.
        QTest::addColumn<QJsonValue>("tid");
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QJsonValue(QStringLiteral("t1"))
                               << file(QStringLiteral("42"), QStringLiteral("a.txt"), 5)
                               << QStringLiteral("t1-42") << QStringLiteral("a.txt");
        // Each character unfit for the folder name becomes one underscore: ".", "/" and "é" turn
        // "t.1/é" into "t_1__". The numeric fid 7 is written as "7".
        QTest::newRow("unusual characters") << QJsonValue(QStringLiteral("t.1/é"))
                                            << QJsonObject{{QStringLiteral("fid"), 7},
                                                           {QStringLiteral("name"), QStringLiteral("b")},
                                                           {QStringLiteral("size"), 1}}
                                            << QStringLiteral("t_1__-7") << QStringLiteral("b");
        // Replacement works on UTF-16 units, so a character outside the BMP, stored as a surrogate
        // pair, gives two underscores.
        QTest::newRow("outside the BMP")
            << QJsonValue(QStringLiteral("t\U0001F600")) << file(QStringLiteral("1"), QStringLiteral("c"), 1)
            << QStringLiteral("t__-1") << QStringLiteral("c");
        // Windows reserves CON as a device name even with an extension, so the name gets a prefix
        // that makes it an ordinary file.
        QTest::newRow("device name") << QJsonValue(QStringLiteral("t1"))
                                     << file(QStringLiteral("2"), QStringLiteral("CON.txt"), 1)
                                     << QStringLiteral("t1-2") << QStringLiteral("file_CON.txt");
        // An entry without a name is still accepted and saved under a fixed one; its folder keeps
        // it apart from others.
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
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        readyTask(state, tid, QJsonArray{entry});
        m_service->server.hold(true); // nothing of the download itself matters here
        // The job is in the queue as soon as this returns, so its paths can be compared without
        // waiting while the server holds its answers.
        state.downloads()->enqueueFile(0);
        QCOMPARE(m_queue->jobs().size(), 1);
        const DownloadJob &job = *m_queue->jobs().first();
        const QString target = saveRoot() + QDir::separator() + folder + QDir::separator() + name;
        QCOMPARE(job.targetFile, target);
        QCOMPARE(job.partFile, target + QStringLiteral(".part"));
        QCOMPARE(job.name, name);
        // Released again so that the shutdown in cleanup() gets its answers.
        m_service->server.hold(false);
    }

    // A name can pass for another one ("abc" U+202E "gpj.exe" shows as "abcexe.jpg"): every text
    // from the service reaches the screen with such characters made visible, and the local name
    // has them replaced.
    void serviceTextsShowTheirDisguisingCharacters()
    {
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        QJsonObject task = FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"));
        // One attempt carries a direction override, an isolate, a line break and a bell, to show
        // that each kind is treated in its own way.
        task.insert(
            QStringLiteral("extraction_attempts"),
            QJsonArray{QJsonObject{{QStringLiteral("line"), QStringLiteral("线路\u202Eevil")},
                                   {QStringLiteral("status"), QStringLiteral("failed")},
                                   {QStringLiteral("reason"), QStringLiteral("busy\u2066\nagain\u0007")}}});
        m_service->extractTask = task;
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("abc\u202Egpj.exe"), 1)});
        submit(state);
        const FileListModel &files = *state.tasks()->files();
        QCOMPARE(files.data(files.index(0), FileListModel::TitleRole).toString(), u"abc<U+202E>gpj.exe"_qs);
        const QVariantMap attempt = state.tasks()->feedback()->attemptRows().value(0).toMap();
        QCOMPARE(attempt.value(QStringLiteral("title")).toString(), u"第 1 条 · 线路<U+202E>evil"_qs);
        // The isolate appears as its code in brackets and the bell as its control picture U+2407,
        // while the line break stays, because the detail may have several lines.
        QCOMPARE(attempt.value(QStringLiteral("detail")).toString(), u"busy<U+2066>\nagain\u2407"_qs);

        m_service->errors.insert(QStringLiteral("download"), u"\u200F失效"_qs); // the link is refused
        state.downloads()->enqueueFile(0);
        // The second press is refused as a duplicate, and its notice uses the local name, in which
        // the override has become an underscore.
        state.downloads()->enqueueFile(0);
        QCOMPARE(m_queue->jobs().first()->name, u"abc_gpj.exe"_qs);
        QCOMPARE(state.actions()->notice(), u"“abc_gpj.exe”已在下载列表中"_qs);
        JobListModel &jobs = *state.downloads()->jobs();
        QTRY_COMPARE(jobs.rowCount(), 1);
        QCOMPARE(jobs.data(jobs.index(0), JobListModel::NameRole).toString(), u"abc_gpj.exe"_qs);
        QTRY_COMPARE(jobs.data(jobs.index(0), JobListModel::ErrorRole).toString(), u"<U+200F>失效"_qs);
        m_service->errors.remove(QStringLiteral("download"));

        m_service->history = QJsonArray{QJsonObject{{QStringLiteral("link"), QStringLiteral("s/1\u202Eab")},
                                                    {QStringLiteral("status"), QStringLiteral("ready\u0085")},
                                                    {QStringLiteral("file_count"), 1}}};
        // Called without act(), because the history action stays busy as long as its dialog is
        // open; act() would wait for an end that comes only with closeHistory().
        state.cardPanel()->history();
        QTRY_VERIFY(state.cardPanel()->historyOpen());
        const QVariantMap row = state.cardPanel()->historyRows().value(0).toMap();
        QCOMPARE(row.value(QStringLiteral("title")).toString(), u"s/1<U+202E>ab"_qs);
        QCOMPARE(row.value(QStringLiteral("subtitle")).toString(),
                 u"ready<U+0085> · 1 个文件\n提取线路未记录"_qs);
        state.cardPanel()->closeHistory();
        QTRY_VERIFY(!state.actions()->busy());

        m_service->errors.insert(QStringLiteral("extract/history"), u"维护\u202E中"_qs);
        // Here act() fits, since a refused history request opens no dialog and ends the action by
        // itself.
        act(state, [&] { state.cardPanel()->history(); });
        QCOMPARE(state.actions()->notice(), u"维护<U+202E>中"_qs);
    }

    // A history row that names its task opens it once the dialog is closed, as a hand-off of it:
    // its files are queued, a .part it left goes on from where it stopped, and nothing is
    // extracted again. A row without a task id opens nothing.
    void pastTaskOpensFromTheHistory()
    {
        const QByteArray content(200 * 1024, 'p');
        m_service->statusAnswers.insert(
            QStringLiteral("t7"), {FakeService::task(QStringLiteral("t7"), QStringLiteral("ready"), 2)});
        m_service->files.insert(QStringLiteral("t7"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a.bin"), content.size()),
                                           file(QStringLiteral("2"), QStringLiteral("b.bin"), 3)});
        m_service->contents.insert(QStringLiteral("t7/1"), content);
        m_service->contents.insert(QStringLiteral("t7/2"), "bbb");
        m_service->history =
            QJsonArray{QJsonObject{{QStringLiteral("link"), QStringLiteral("https://pan.baidu.com/s/1old")}},
                       QJsonObject{{QStringLiteral("tid"), QStringLiteral("t7")},
                                   {QStringLiteral("status"), QStringLiteral("ready")}}};
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        const QString part = saveRoot() + QStringLiteral("/t7-1/a.bin.part");
        // The folder must exist beforehand, as QFile creates a file but not its parents.
        QVERIFY(QDir().mkpath(QFileInfo(part).absolutePath()));
        {
            QFile out(part);
            QVERIFY(out.open(QIODevice::WriteOnly));
            // Leaves 75 KiB, that is 76800 bytes, of the 200 KiB file. The surrounding block
            // closes the file before any download can open it.
            out.write(content.left(75 * 1024));
        }
        // Baseline for the check below that opening a past task sends no new extract request.
        const int extractions = requests(QStringLiteral("extract"));

        state.cardPanel()->history();
        QTRY_VERIFY(state.cardPanel()->historyOpen());
        QCOMPARE(state.cardPanel()->historyRows().value(0).toMap().value(QStringLiteral("tid")).toString(),
                 QString());
        state.cardPanel()->openPastTask(0); // names no task
        QVERIFY(state.cardPanel()->historyOpen());
        state.cardPanel()->openPastTask(1);
        QTRY_VERIFY(!state.cardPanel()->historyOpen());
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("已打开历史任务，继续下载 2 个文件"));
        QVERIFY(state.actions()->noticeIsGood());
        QCOMPARE(state.tasks()->files()->count(), 2);
        // The size is checked along with the states, because all_of is true for an empty list and
        // would pass before anything was queued.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_queue->jobs().size() == 2 &&
                std::all_of(m_queue->jobs().begin(), m_queue->jobs().end(),
                            [](const DownloadJob *job) { return job->state() == DownloadState::done; }),
            20000);
        QFile saved(saveRoot() + QStringLiteral("/t7-1/a.bin"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), content);
        QCOMPARE(requests(QStringLiteral("extract")), extractions);
        QList<QByteArray> ranges;
        for (const test::Request &request : m_service->server.requests()) {
            if (request.path == QLatin1String("/storage/t7/1"))
                ranges << request.header("Range");
        }
        // Exactly one request for the first file, starting at byte 76800, proves that the partial
        // file was continued. The content check above proves that the two parts join correctly.
        QCOMPARE(ranges, QList<QByteArray>{QByteArrayLiteral("bytes=76800-")});
    }

    // A hand-off starts only when a card is logged in, a save folder is known and no action runs.
    // The test grants these one after another and watches the link wait until the last is met.
    void handoffWaitsForLoginFolderAndAction()
    {
        // Must be set before the page starts, since the folder is looked up soon after the start.
        m_documentsMissing = true;
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 3),
                                           file(QStringLiteral("2"), QStringLiteral("b"), 3)});
        m_service->contents.insert(QStringLiteral("t1/1"), "abc");
        m_service->contents.insert(QStringLiteral("t1/2"), "def");
        HomePageState &state = startState();
        QTRY_VERIFY(state.actions()->notice().startsWith(QStringLiteral("无法获取保存目录：")));
        // the save line asks for a folder meanwhile
        QVERIFY(state.downloads()->saveDirectoryUnavailable());
        QCOMPARE(state.downloads()->saveLine(), QStringLiteral("保存到：未找到文档目录，请点“选择保存目录”"));

        sendLink((QStringLiteral("quarlodl://download?tid=t1&fid=2")));
        QCOMPARE(state.actions()->notice(), QStringLiteral("请登录网页所用的同一卡密，随后自动开始下载"));
        loggedIn(state);
        // no folder yet: nothing is asked
        QCOMPARE(m_service->count(QStringLiteral("extract/status")), 0);

        // Choosing a folder is an action; its end lets the hand-off through.
        QSignalSpy picker(state.downloads(), &DownloadController::directoryPickerRequested);
        state.downloads()->chooseDirectory();
        QCOMPARE(picker.size(), 1);
        // Fills the gap left by the missing Documents folder. The login is already done, so the
        // end of this action is the last thing the link was waiting for.
        state.downloads()->directoryChosen(QUrl::fromLocalFile(m_documents->path()));
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("已接收网页任务，开始下载 1 个文件"));
        QCOMPARE(m_queue->jobs().size(), 1);
        QCOMPARE(m_queue->jobs().first()->fid, QStringLiteral("2"));

        // The same link again queues nothing new but still counts the selected file.
        sendLink((QStringLiteral("quarlodl://download?tid=t1&fid=2")));
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("已接收网页任务，开始下载 1 个文件"));
        QCOMPARE(m_queue->jobs().size(), 1);

        // A link that arrives during an action waits for its end; without fid it takes all.
        m_service->history = QJsonArray{};
        state.cardPanel()->history();
        QTRY_VERIFY(state.cardPanel()->historyOpen());
        sendLink((QStringLiteral("quarlodl://download?tid=t1")));
        QCOMPARE(state.actions()->notice(), QStringLiteral("已接收网页下载任务"));
        state.cardPanel()->closeHistory();
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("已接收网页任务，开始下载 2 个文件"));
        QVERIFY(state.actions()->noticeIsGood());
        QCOMPARE(m_queue->jobs().size(), 2);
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
        // The link can carry only the text "3", while the service names the task with the number
        // 3. The hand-off does not take the two as the same task, although its status is ready.
        numeric.insert(QStringLiteral("tid"), 3);
        m_service->statusAnswers.insert(QStringLiteral("3"), {numeric});
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());

        sendLink((QStringLiteral("quarlodl://download?tid=t1")));
        QTRY_COMPARE(state.actions()->notice(),
                     QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));

        sendLink((QStringLiteral("quarlodl://download?tid=3")));
        QTRY_COMPARE(state.actions()->notice(),
                     QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));

        // The task itself is fine and becomes the current one; only the wanted file is absent from
        // its list, so nothing is queued.
        sendLink((QStringLiteral("quarlodl://download?tid=t2&fid=9")));
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("该卡密下未找到指定文件"));
        QVERIFY(!state.actions()->noticeIsGood());
        QCOMPARE(state.tasks()->files()->count(), 1); // t2 is the current task with its files shown
        QVERIFY(m_queue->jobs().isEmpty());

        // An unreadable link shows its error and leaves a pending one alone.
        sendLink((QStringLiteral("quarlodl://elsewhere?tid=t2")));
        QCOMPARE(state.actions()->notice(), QStringLiteral("无效的下载器任务链接"));
        QVERIFY(!state.actions()->noticeIsGood());
        // The blank makes this text unusable as a link at all, which has a notice of its own,
        // apart from the one for a well-formed link with an unknown target.
        sendLink(QStringLiteral("quarlodl://down load"));
        QCOMPARE(state.actions()->notice(), QStringLiteral("无法接收网页任务，请重试"));
    }

    // A file entry the queue refuses, by the one rule of the session, as each way words it: the
    // hand-off stops there and shows the entry's error; the download buttons stop there and show
    // nothing; a file already in the list and a queue that is closing are named in the notice.
    void refusedFilesAreWordedByEachWay()
    {
        QJsonObject broken = file(QStringLiteral("2"), QStringLiteral("b"), 1);
        // Replaces the numeric size by text, so the second of three entries cannot be queued.
        broken.insert(QStringLiteral("size"), QStringLiteral("big"));
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("ready"), 1)});
        m_service->files.insert(QStringLiteral("t2"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 3), broken,
                                           file(QStringLiteral("3"), QStringLiteral("c"), 3)});
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());

        sendLink(QStringLiteral("quarlodl://download?tid=t2"));
        QTRY_COMPARE(state.actions()->notice(), messages::malformedResponse());
        // Only the entry before the broken one is queued; the third is not reached.
        QCOMPARE(m_queue->jobs().size(), 1);
        QCOMPARE(m_queue->jobs().first()->fid, QStringLiteral("1"));
        QCOMPARE(state.tasks()->files()->count(), 3);

        state.downloads()->enqueueAll();
        QCOMPARE(m_queue->jobs().size(), 1);
        // The first entry is a duplicate and sets this notice. The button then stops at the broken
        // entry without a word, so the notice stays and the third entry is again not reached.
        QCOMPARE(state.actions()->notice(), QStringLiteral("“a”已在下载列表中"));
        // Asking for the third row directly skips the broken entry, so the file is accepted.
        state.downloads()->enqueueFile(2);
        QCOMPARE(m_queue->jobs().size(), 2);

        state.switchCard(); // the queue closes at once
        state.downloads()->enqueueFile(0);
        QCOMPARE(state.actions()->notice(), QStringLiteral("下载队列正在关闭，未添加“a”"));
        QCOMPARE(m_queue->jobs().size(), 2);
    }

    // --- the whole road and the shutdown ------------------------------------------------------

    void wholeFlowDownloadsEveryFile()
    {
        // The odd 17 bytes make the last piece of the download an uneven one, which brings out
        // mistakes at the end of the file.
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The bytes depend on their position, and the shifted part changes every 512 bytes, so
        // neighbouring blocks differ and a piece written at a wrong offset changes the hash.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 131) ^ (i >> 9));
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 2)});
        // The three sizes cover a file of many reads, one that fits into a single read, and an
        // empty one, which must still end up as a file.
        m_service->files.insert(
            QStringLiteral("t1"),
            QJsonArray{file(QStringLiteral("1"), QStringLiteral("大文件.bin"), big.size()),
                       file(QStringLiteral("2"), QStringLiteral("small.txt"), 5),
                       file(QStringLiteral("3"), QStringLiteral("empty"), 0)});
        m_service->contents.insert(QStringLiteral("t1/1"), big);
        m_service->contents.insert(QStringLiteral("t1/2"), "hello");
        m_service->contents.insert(QStringLiteral("t1/3"), QByteArray());
        state.share()->setLinkText(QStringLiteral("https://pan.baidu.com/s/1AbC"));
        act(state, [&] { state.tasks()->extract(); });
        QTRY_COMPARE(state.tasks()->files()->count(), 3);
        state.downloads()->enqueueAll();
        state.downloads()->enqueueAll(); // a second press adds nothing, and says why
        QCOMPARE(m_queue->jobs().size(), 3);
        // Each refused file sets the notice anew, so the name of the last one remains.
        QCOMPARE(state.actions()->notice(), QStringLiteral("“empty”已在下载列表中"));
        state.downloads()->openJobFolder(0); // not done yet: nothing to show
        QVERIFY(m_openedFolders.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(m_queue->jobs().begin(), m_queue->jobs().end(),
                        [](const DownloadJob *job) { return job->state() == DownloadState::done; }),
            20000);
        const QString folder = saveRoot() + QDir::separator() + QStringLiteral("t1-1");
        QFile saved(folder + QDir::separator() + QStringLiteral("大文件.bin"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(saved.readAll(), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(big, QCryptographicHash::Sha256));
        // A finished download leaves only the final name behind.
        QVERIFY(!QFile::exists(saved.fileName() + QStringLiteral(".part")));
        QCOMPARE(QFileInfo(saveRoot() + QStringLiteral("/t1-3/empty")).size(), 0);
        QTRY_COMPARE(state.downloads()->jobs()->rowCount(), 3);
        // 3145745 bytes are a hair over 3 MiB and show as 3.0 MB, counted in units of 1024. The
        // line also shows that a finished job reports no speed.
        QCOMPARE(state.downloads()
                     ->jobs()
                     ->data(state.downloads()->jobs()->index(0), JobListModel::StatusLineRole)
                     .toString(),
                 QStringLiteral("已保存到本机 · 3.0 MB / 3.0 MB · 0 B/s"));

        // A finished job shows its folder; a platform that cannot says so and where it is.
        state.downloads()->openJobFolder(0);
        // The single entry also confirms that the earlier press on the unfinished job asked for no
        // folder.
        QCOMPARE(m_openedFolders, QStringList{QDir::toNativeSeparators(folder)});
        m_openFolderWorks = false;
        state.downloads()->openJobFolder(0);
        QCOMPARE(state.actions()->notice(),
                 QStringLiteral("无法打开文件夹，请手动前往：") + QDir::toNativeSeparators(folder));
    }

    // A share of many files: a filter narrows the rows, a choice survives being filtered out, and
    // the chosen files are queued in the task's order; a row's button queues the entry it shows.
    void chosenAndFilteredFilesAreQueued()
    {
        HomePageState &state = startState();
        loggedIn(state);
        QJsonArray files;
        // Odd numbers become videos and even ones documents, so each filter below shows three of
        // the six rows, and row numbers differ from file numbers.
        for (int i = 1; i <= 6; ++i)
            files.append(file(QString::number(i),
                              (i % 2 ? QStringLiteral("视频-%1.mp4") : QStringLiteral("文档-%1.PDF")).arg(i),
                              1));
        readyTask(state, QStringLiteral("t1"), files);
        FileListModel &list = *state.tasks()->files();
        QCOMPARE(list.shownCount(), 6);
        QVERIFY(!list.allShownChosen());

        list.setFilterText(QStringLiteral("pdf")); // any case
        QCOMPARE(list.shownCount(), 3);
        QCOMPARE(list.data(list.index(0), FileListModel::TitleRole).toString(), QStringLiteral("文档-2.PDF"));
        // Chooses files 2, 4 and 6, the rows that the filter shows.
        list.chooseAllShown(true);
        QVERIFY(list.allShownChosen());
        QCOMPARE(list.chosenCount(), 3);
        list.setFilterText(QStringLiteral("视频"));
        QVERIFY(!list.allShownChosen());
        // Row numbers count the shown rows 1, 3 and 5, so row 2 is file 5. With the three hidden
        // documents that makes four chosen files.
        list.toggleChosen(2); // 视频-5
        QCOMPARE(list.chosenCount(), 4);
        list.chooseAllShown(false); // the hidden documents stay chosen
        QCOMPARE(list.chosenCount(), 3);
        list.setChosen(0, true);           // 视频-1
        state.downloads()->enqueueFile(1); // the shown row: 视频-3
        QTRY_COMPARE(m_queue->jobs().size(), 1);
        QCOMPARE(m_queue->jobs().at(0)->fid, QStringLiteral("3"));

        // Chosen are now 1, 2, 4 and 6. The video filter is still on, so three of them are hidden,
        // yet all four must be queued after file 3, giving five jobs.
        state.downloads()->enqueueChosen();
        QTRY_COMPARE(m_queue->jobs().size(), 5);
        QStringList queued;
        for (const DownloadJob *job : m_queue->jobs())
            queued << job->fid;
        // File 1 was chosen last but comes before the documents, because the order is that of the
        // task and not that of choosing.
        QCOMPARE(queued, (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2"),
                                      QStringLiteral("4"), QStringLiteral("6")}));

        // Another list starts with nothing chosen and no filter.
        readyTask(state, QStringLiteral("t2"), QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 1)});
        QCOMPARE(list.filterText(), QString());
        QCOMPARE(list.chosenCount(), 0);
        QCOMPARE(list.shownCount(), 1);
    }

    // A task downloaded before (an earlier run, a restored task, a hand-off of it): its whole files
    // are done without a link or a byte fetched; a file of another length under the final name is
    // still refused.
    void filesSavedBeforeAreDoneWithoutFetching()
    {
        HomePageState &state = startState();
        loggedIn(state);
        // A whole file, an empty file and one that is a byte shorter than the service will claim.
        const QList<std::pair<QString, QByteArray>> saved{
            {QStringLiteral("whole.bin"), QByteArray(2048, 'w')},
            {QStringLiteral("empty"), QByteArray()},
            {QStringLiteral("short.bin"), QByteArray(10, 's')}};
        for (int i = 0; i < saved.size(); ++i) {
            // The index starts at 0 and the fids at 1, so whole.bin goes to the folder t1-1, where
            // the job for fid "1" will look.
            const QString folder = saveRoot() + QStringLiteral("/t1-") + QString::number(i + 1);
            QVERIFY(QDir().mkpath(folder));
            QFile out(folder + QLatin1Char('/') + saved[i].first);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(saved[i].second);
        }
        readyTask(state, QStringLiteral("t1"),
                  QJsonArray{file(QStringLiteral("1"), saved[0].first, 2048),
                             file(QStringLiteral("2"), saved[1].first, 0),
                             file(QStringLiteral("3"), saved[2].first, 11)});
        // The comparison is by length: 2048 against 2048 and 0 against 0 count as complete, while
        // 10 against 11 fails the job instead of overwriting or continuing the file.
        state.downloads()->enqueueAll();
        QTRY_COMPARE(state.downloads()->jobs()->rowCount(), 3);
        const auto line = [&](int row) {
            return state.downloads()
                ->jobs()
                ->data(state.downloads()->jobs()->index(row), JobListModel::StatusLineRole)
                .toString();
        };
        QTRY_COMPARE(line(0), QStringLiteral("已有完整文件，未重新下载 · 2.0 KB / 2.0 KB · 0 B/s"));
        QTRY_COMPARE(line(1), QStringLiteral("已有完整文件，未重新下载 · 0 B / 0 B · 0 B/s"));
        QTRY_COMPARE(m_queue->jobs().at(2)->state(), DownloadState::failed);
        QCOMPARE(m_queue->jobs().at(2)->error(),
                 std::optional(QStringLiteral("目标文件已存在，请选择其他保存目录")));
        // Not even the refused file asked for a link, so the check of the final name comes before
        // the first request.
        QCOMPARE(requests(QStringLiteral("download")), 0);
        QCOMPARE(QFile(saveRoot() + QStringLiteral("/t1-1/whole.bin")).size(), 2048);
    }

    void disposalPausesDownloadsAndSendsTelemetryBeforeClosing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("dispose") << QStringLiteral("dispose");
        QTest::newRow("card switch") << QStringLiteral("switch");
        QTest::newRow("closing the program") << QStringLiteral("close");
    }
    // All three ways of ending a session must run the same chain: pause the jobs, send the
    // telemetry, then close the client.
    void disposalPausesDownloadsAndSendsTelemetryBeforeClosing()
    {
        QFETCH(QString, how);
        HomePageState &state = startState();
        loggedIn(state);
        startStalledDownload(state);
        // Read again after the session has closed, so the job must last as long as the page that
        // the test still holds.
        DownloadJob *job = m_queue->jobs().first();
        if (how == QLatin1String("switch")) {
            // The spy has to exist before the switch begins, or a signal sent early would be
            // missed.
            QSignalSpy replaced(&state, &HomePageState::replaceRequested);
            state.switchCard();
            QTRY_COMPARE(replaced.size(), 1);
        } else if (how == QLatin1String("close")) {
            QSignalSpy finished(&state, &HomePageState::readyToExit);
            state.closeForExit();
            QVERIFY(finished.wait(5000));
            QVERIFY(m_service->telemetry.size() > 0);
        } else {
            state.dispose();
            test::run(state.sessionClosed());
        }
        QCOMPARE(job->state(), DownloadState::paused);
        // A closed client has no cookie left. Since the paused record also arrived, the telemetry
        // was sent before the client closed.
        QVERIFY(!m_api->sessionCookie()); // closed last
        QVERIFY(telemetrySent("\"status\":\"paused\""));
    }

    // Closing the program waits for the shutdown only so long: a service that does not answer
    // must not keep the program from ending.
    void closingTheProgramWaitsOnlySoLong()
    {
        HomePageState &state = startState();
        loggedIn(state);
        startStalledDownload(state);
        // Held only after the transfer has stalled, because the login, the list and the link
        // before it need their answers.
        m_service->server.hold(true); // the last telemetry batch gets no answer
        QSignalSpy finished(&state, &HomePageState::readyToExit);
        state.closeForExit();
        QVERIFY(finished.wait(5000)); // the injected limit is 300 ms
        QCOMPARE(finished.size(), 1);
        // The exit signal came from the limit, not from a completed shutdown, so the session is
        // still open at this point.
        QVERIFY(m_api->sessionCookie()); // the chain still waits to close the client
        QTRY_VERIFY(telemetrySent("\"status\":\"paused\""));
        m_service->server.hold(false);
        test::run(state.sessionClosed());
        // Gives the late end of the chain time to send the exit signal a second time, which it
        // must not do.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
    }

    // Many files wait in line for their links behind a link service that holds its answer: closing
    // the program, or switching cards, neither waits for that lookup nor asks for another, and
    // the telemetry of the running download goes out within the closing's limit.
    void stopsDoNotWaitForQueuedLinks_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("closing the program") << QStringLiteral("close");
        QTest::newRow("card switch") << QStringLiteral("switch");
    }
    void stopsDoNotWaitForQueuedLinks()
    {
        QFETCH(QString, how);
        // Has to be set before startState(), which copies it into the environment.
        m_exitWaitLimit = 3s; // the production limit; a held lookup would outlast it by far
        HomePageState &state = startState();
        loggedIn(state);
        QJsonArray files{file(QStringLiteral("1"), QStringLiteral("a"), 1000000)};
        // Only the first file gets its link at once; the other 99 would wait an hour for theirs.
        for (int i = 2; i <= 100; ++i) {
            files.append(file(QString::number(i), QStringLiteral("f%1").arg(i), 1000));
            m_service->linkDelays.insert(QStringLiteral("t1/%1").arg(i), 1h);
        }
        startStalledDownload(state, files);
        // One lookup for the running file and one for the next in line. The other 98 files have
        // not asked, as lookups go out one at a time.
        QTRY_COMPARE(m_service->count(QStringLiteral("download")), 2);
        if (how == QLatin1String("switch")) {
            QSignalSpy replaced(&state, &HomePageState::replaceRequested);
            state.switchCard();
            QTRY_COMPARE(replaced.size(), 1);
        } else {
            QSignalSpy finished(&state, &HomePageState::readyToExit);
            state.closeForExit();
            QVERIFY(finished.wait(5000));
        }
        QVERIFY(telemetrySent("\"status\":\"paused\""));
        // Reaching the 3 second limit would also give the exit signal within the 5 seconds
        // allowed, so the cleared cookie is what shows that the shutdown really finished.
        QVERIFY(!m_api->sessionCookie()); // the whole chain ran, the client closed last
        // Still two: pausing the queue neither repeated the held lookup nor moved on to the next
        // file.
        QCOMPARE(m_service->count(QStringLiteral("download")), 2);
    }

    // While the card switch shuts the session down, the page is busy, and a hand-off link that
    // comes meanwhile waits in the channel for the fresh page.
    void cardSwitchHoldsThePageAndLeavesLinksToTheNextOne()
    {
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        HomePageState &state = startState();
        loggedIn(state);
        startStalledDownload(state);
        QSignalSpy busy(state.actions(), &ActionGate::busyChanged);
        QSignalSpy replaced(&state, &HomePageState::replaceRequested);
        // Without answers the telemetry request keeps the shutdown going, which gives the test
        // time to act on a page that is switching.
        m_service->server.hold(true);
        state.switchCard();
        QVERIFY(state.switching());
        QVERIFY(state.actions()->busy());
        QTRY_VERIFY(requests(QStringLiteral("download/telemetry")) > 0); // the chain waits for it

        // Baseline to show that the link sent next makes the old page ask for nothing.
        const int statusRequests = requests(QStringLiteral("extract/status"));
        sendLink(QStringLiteral("quarlodl://download?tid=t1"));
        QCOMPARE(state.actions()->notice(), QString());
        state.cardPanel()->history(); // refused while busy
        m_service->server.hold(false);
        QTRY_COMPARE(replaced.size(), 1);
        QCOMPARE(requests(QStringLiteral("extract/status")), statusRequests);
        QCOMPARE(requests(QStringLiteral("extract/history")), 0);
        QVERIFY(!state.actions()->notice().contains(QStringLiteral("开始下载")));

        // The new page is given the same channel, which is how the waiting link reaches it. The
        // old page stays alive until cleanup().
        m_nextState = std::make_unique<HomePageState>(environment());
        m_nextState->setLinkChannel(m_links.get());
        m_nextState->start();
        // The fresh page has no card yet, so it takes the link and asks for a login first.
        QTRY_COMPARE(m_nextState->actions()->notice(),
                     QStringLiteral("请登录网页所用的同一卡密，随后自动开始下载"));
    }

    // A list that arrives for a task that is no longer current is dropped.
    void listOfAReplacedTaskIsDropped()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("old.bin"), 3)});
        // Long enough for a second extraction to replace the task before the list of the first
        // arrives.
        m_service->listDelay = 300ms;
        submit(state);
        QTRY_COMPARE(requests(QStringLiteral("download/list")), 1); // t1 is ready, its list on the way

        m_service->extractTask = FakeService::task(QStringLiteral("t2"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("importing"))});
        m_service->statusDelay = 2s; // no answer about t2 comes in while t1's list does
        submit(state);
        // Outlasts the 300 ms of the list but not the 2 s of the status answer, so an old list
        // taken in by mistake would still be visible here.
        QTest::qWait(500); // t1's list has arrived meanwhile
        QCOMPARE(state.tasks()->files()->count(), 0);
        QCOMPARE(state.tasks()->statusLine(), QStringLiteral("正在提取  0%"));
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        state.downloads()->enqueueAll();
        // With the late list dropped there are no rows, so the download button has nothing to
        // queue.
        QVERIFY(m_queue->jobs().isEmpty());
    }

    // A hand-off that replaces a ready task empties the list, even when its own list fails.
    void handoffReplacingAReadyTaskEmptiesTheList()
    {
        m_service->statusAnswers.insert(
            QStringLiteral("t2"), {FakeService::task(QStringLiteral("t2"), QStringLiteral("ready"), 1)});
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        readyTask(state, QStringLiteral("t1"), QJsonArray{file(QStringLiteral("1"), QStringLiteral("a"), 3)});
        // Set only after readyTask(), which needs a working list for t1.
        m_service->errors.insert(QStringLiteral("download/list"), QStringLiteral("列表暂不可用"));
        sendLink(QStringLiteral("quarlodl://download?tid=t2"));
        QTRY_COMPARE(state.actions()->notice(), QStringLiteral("列表暂不可用"));
        QCOMPARE(state.tasks()->files()->count(), 0);
        m_service->server.hold(true);
        // Row 0 belonged to the replaced task; if it were still there, its file would be queued
        // for the wrong task.
        state.downloads()->enqueueFile(0);
        QVERIFY(m_queue->jobs().isEmpty());
        m_service->server.hold(false);
    }

    // A hand-off that fails leaves the list of the current task alone: the list asked for when a
    // poll found the task ready is still taken in when it answers after the failure.
    void failedHandoffKeepsTheListOnItsWay()
    {
        HomePageState &state = startState();
        loggedIn(state);
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("ready"), 1)});
        m_service->statusAnswers.insert(QStringLiteral("t2"),
                                        {FakeService::task(QStringLiteral("t2"), QStringLiteral("pending"))});
        m_service->files.insert(QStringLiteral("t1"),
                                QJsonArray{file(QStringLiteral("1"), QStringLiteral("a.bin"), 3)});
        // Keeps the list of t1 on its way until the hand-off of t2 has failed.
        m_service->listDelay = 400ms;
        submit(state);
        QTRY_COMPARE(requests(QStringLiteral("download/list")), 1); // t1 is ready, its list held open

        sendLink(QStringLiteral("quarlodl://download?tid=t2"));
        QTRY_COMPARE(state.actions()->notice(),
                     QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成"));
        QCOMPARE(state.tasks()->files()->count(), 0); // the list has not answered yet
        QTRY_COMPARE(state.tasks()->files()->count(), 1);
        QCOMPARE(state.tasks()->statusLine(), QStringLiteral("提取完成 · 1 个文件"));
        // The count of one shows that the row came from the first request and not from asking
        // again after the failure.
        QCOMPARE(requests(QStringLiteral("download/list")), 1);
    }

    // A status poll sent before a restore and answered after it is stale.
    void pollAnsweredAfterARestoreIsStale()
    {
        HomePageState &state = startState();
        loggedIn(state);
        m_service->extractTask = FakeService::task(QStringLiteral("t1"), QStringLiteral("pending"));
        // The first answer, "failed", belongs to the poll sent before the restore; the polls after
        // it get "importing".
        m_service->statusAnswers.insert(
            QStringLiteral("t1"), {FakeService::task(QStringLiteral("t1"), QStringLiteral("failed"), 1),
                                   FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 2)});
        m_service->refreshAnswers.insert(
            QStringLiteral("t1"), FakeService::task(QStringLiteral("t1"), QStringLiteral("importing"), 2));
        m_service->statusDelay = 300ms;
        submit(state);
        QTRY_COMPARE(requests(QStringLiteral("extract/status")), 1); // answers "failed" later
        act(state, [&] { state.tasks()->restoreTask(); });
        QTRY_VERIFY_WITH_TIMEOUT(requests(QStringLiteral("extract/status")) >= 2, 3000); // polling went on
        // The late "failed" would have set a notice and ended polling; the second request and the
        // empty notice show that it did neither.
        QCOMPARE(state.actions()->notice(), QString());
        QCOMPARE(state.tasks()->feedback()->heading(), QStringLiteral("正在尝试第 2 条线路"));
    }

    // The default save folder is the Documents folder's child, with the platform's separators.
    void defaultSaveFolderIsNative()
    {
        // A Documents path that already ends in a separator must not produce a doubled one. Set
        // before the start, as the page looks the folder up on its own.
        m_documentsSuffix = QStringLiteral("/");
        HomePageState &state = startState();
        QTRY_VERIFY(!state.downloads()->saveDirectory().isEmpty());
        const QString expected =
            QDir::toNativeSeparators(m_documents->path() + QStringLiteral("/Quarlo下载"));
        QCOMPARE(state.downloads()->saveDirectory(), expected);
        QCOMPARE(state.downloads()->saveLine(), QStringLiteral("保存到：") + expected);
        // The folder picker opens there.
        QCOMPARE(state.downloads()->saveDirectoryUrl(),
                 QUrl::fromLocalFile(m_documents->path() + QStringLiteral("/Quarlo下载")));
        // The same rule applied directly to a path with forward slashes, so the conversion is
        // checked without a page or a real folder.
        QCOMPARE(defaultSaveFolder(QStringLiteral("C:/Users/u/Documents")),
                 QDir::toNativeSeparators(QStringLiteral("C:/Users/u/Documents/Quarlo下载")));
    }
};

// Runs the tests with a core application, which gives the event loop that timers and sockets need
// but no display. The moc file is included below because the Q_OBJECT class is declared in this
// source and not in a header.
QTEST_GUILESS_MAIN(TestHomePageState)
#include "test_homepagestate.moc"
