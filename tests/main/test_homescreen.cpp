// The real screens, loaded from the built QML module and driven like a user would: typing,
// clicking, pressing keys. The logged-in screens run over a home state against a fake service.
#include "coro.h"
#include "download/jobs/downloadqueue.h"
#include "fakeservice.h"
#include "main/actiongate.h"
#include "main/cardpanelstate.h"
#include "main/downloadcontroller.h"
#include "main/filelistmodel.h"
#include "main/homepagestate.h"
#include "main/shareinputstate.h"
#include "main/tasktracker.h"
#include "testsettings.h"

#include <QAccessible>
#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using quarlo::test::FakeService;

class TestHomeScreen : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<QTemporaryDir> m_documents;
    quarlo::DownloadQueue *m_queue = nullptr;
    std::unique_ptr<HomePageState> m_state;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    std::unique_ptr<QObject> m_root;

    // Creates `type` of the Quarlo module in a shown window.
    void load(const QString &type, const QVariantMap &properties = {})
    {
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QStringLiteral(QUARLO_QML_IMPORT_PATH));
        QQmlComponent component(m_engine.get());
        component.setData((u"import Quarlo\n"_s + type + u" {}\n"_s).toUtf8(), QUrl(u"file:///test.qml"_s));
        m_root.reset(component.createWithInitialProperties(properties));
        QVERIFY2(m_root, qPrintable(component.errorString()));
        m_window = std::make_unique<QQuickWindow>();
        m_window->resize(1000, 900);
        auto *item = qobject_cast<QQuickItem *>(m_root.get());
        QVERIFY(item);
        item->setParentItem(m_window->contentItem());
        item->setSize(m_window->size());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // An item or popup by object name, in the page or in the window's overlay.
    QObject *find(const QString &name) const
    {
        if (QObject *found = m_root->findChild<QObject *>(name))
            return found;
        return m_window->contentItem()->findChild<QObject *>(name);
    }

    QQuickItem *item(const QString &name) const { return qobject_cast<QQuickItem *>(find(name)); }

    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        QVERIFY2(target && target->isVisible(), qPrintable(name));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // Types ASCII text into a field, key by key.
    void type(const QString &name, const QString &text)
    {
        QQuickItem *field = item(name);
        QVERIFY(field);
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(m_window.get(), c.toLatin1());
    }

    // beforeStart acts on the state before it makes its session and queue.
    HomePageState &startState(const std::function<void(HomePageState &)> &beforeStart = {})
    {
        HomePageState::Environment environment;
        environment.network = quarlo::test::localSettings(m_service->root(), m_service->server.port());
        environment.pollPeriod = 10s; // no poll runs in these tests
        environment.documentsFolder = [this] { return m_documents->path(); };
        environment.queueMade = [this](quarlo::DownloadQueue &queue, quarlo::NetdiskApi &) {
            m_queue = &queue;
        };
        m_state = std::make_unique<HomePageState>(environment);
        if (beforeStart)
            beforeStart(*m_state);
        m_state->start();
        return *m_state;
    }

    // The screen over a state against the fake service, logged in through its card panel.
    void loggedInScreen(const std::function<void(HomePageState &)> &beforeStart = {})
    {
        HomePageState &state = startState(beforeStart);
        load(u"HomeScreen"_s, {{u"home"_s, QVariant::fromValue(&state)}});
        type(u"cardField"_s, u"card1"_s);
        click(u"verifyButton"_s);
        QTRY_VERIFY(state.cardPanel()->loggedIn());
        QTRY_VERIFY(!state.actions()->busy());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The offscreen platform has no GPU; the software renderer draws the same scene.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }

    void init()
    {
        m_service = std::make_unique<FakeService>();
        m_service->cards.insert(u"CARD1"_s, QJsonObject{{u"quota_remain"_s, 9}});
        m_documents = std::make_unique<QTemporaryDir>();
    }

    void cleanup()
    {
        m_root.reset();
        m_window.reset();
        m_engine.reset();
        if (m_state) {
            m_state->dispose();
            quarlo::test::run(m_state->sessionClosed());
        }
        m_state.reset();
        m_queue = nullptr;
        m_service.reset();
    }

    // The speed limit beside the save folder: named for screen readers, set by keyboard, and
    // handed to the queue at once; off until chosen.
    void rateLimitByKeyboard()
    {
        loggedInScreen();
        QQuickItem *choice = item(u"rateLimitChoice"_s);
        QVERIFY(choice);
        QAccessibleInterface *named = QAccessible::queryAccessibleInterface(choice);
        QVERIFY(named);
        QCOMPARE(named->text(QAccessible::Name), u"限速（全部下载合计）"_s);
        QCOMPARE(choice->property("currentText").toString(), u"不限速"_s);
        QVERIFY(m_queue);
        QCOMPARE(m_queue->rateLimit(), qint64(0));
        choice->forceActiveFocus();
        QTRY_VERIFY(choice->hasActiveFocus());
        QTest::keyClick(m_window.get(), Qt::Key_Down);
        QTRY_COMPARE(m_state->downloads()->rateLimit(), qint64(512 * 1024));
        QCOMPARE(m_queue->rateLimit(), qint64(512 * 1024));
        QTest::keyClick(m_window.get(), Qt::Key_Down);
        QTRY_COMPARE(m_queue->rateLimit(), qint64(1024 * 1024));
        QCOMPARE(choice->property("currentText").toString(), u"1 MB/s"_s);
        QTest::keyClick(m_window.get(), Qt::Key_Up);
        QTest::keyClick(m_window.get(), Qt::Key_Up);
        QTRY_COMPARE(m_queue->rateLimit(), qint64(0));
    }

    // The connections per large file beside the limit: named and described for screen readers,
    // which are told its number; next in the Tab order, set by keyboard within 1 to 8 and handed
    // to the queue at once.
    void connectionsByKeyboard()
    {
        loggedInScreen();
        QQuickItem *choice = item(u"connectionsChoice"_s);
        QVERIFY(choice);
        QAccessibleInterface *named = QAccessible::queryAccessibleInterface(choice);
        QVERIFY(named);
        QCOMPARE(named->role(), QAccessible::SpinBox);
        QCOMPARE(named->text(QAccessible::Name), u"连接数（每个大文件）"_s);
        QVERIFY2(named->text(QAccessible::Description).contains(u"账号被限速"_s),
                 qPrintable(named->text(QAccessible::Description)));
        QAccessibleValueInterface *number = named->valueInterface();
        QVERIFY(number);
        QCOMPARE(number->currentValue().toInt(), 1);
        QCOMPARE(number->minimumValue().toInt(), 1);
        QCOMPARE(number->maximumValue().toInt(), 8);
        QVERIFY(m_queue);
        QCOMPARE(m_queue->connections(), 1);

        QQuickItem *limit = item(u"rateLimitChoice"_s);
        limit->forceActiveFocus();
        QTRY_VERIFY(limit->hasActiveFocus());
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QTRY_VERIFY(choice->hasActiveFocus());
        QTest::keyClick(m_window.get(), Qt::Key_Up);
        QTRY_COMPARE(m_state->downloads()->connections(), 2);
        QCOMPARE(m_queue->connections(), 2);
        QCOMPARE(m_queue->rateLimit(), qint64(0)); // the limit stays as it was
        for (int press = 0; press < 8; ++press)
            QTest::keyClick(m_window.get(), Qt::Key_Up);
        QTRY_COMPARE(m_queue->connections(), 8); // and no further
        QCOMPARE(number->currentValue().toInt(), 8);
        const QObject *shown = choice->findChild<QObject *>(u"connectionsShown"_s);
        QVERIFY(shown);
        QCOMPARE(shown->property("text").toString(), u"8"_s);
        QVERIFY(!shown->property("truncated").toBool()); // it fits the box
        QTest::keyClick(m_window.get(), Qt::Key_Down);
        QTRY_COMPARE(m_queue->connections(), 7);
        QTest::keyClick(m_window.get(), Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_VERIFY(limit->hasActiveFocus());
    }

    // What was chosen goes to a queue made afterwards too, and the screen shows it.
    void aNewQueueTakesTheChosenLimitAndConnections()
    {
        loggedInScreen([](HomePageState &state) {
            state.downloads()->setRateLimit(2 * 1024 * 1024);
            state.downloads()->setConnections(5);
        });
        QVERIFY(m_queue);
        QCOMPARE(m_queue->rateLimit(), qint64(2 * 1024 * 1024));
        QCOMPARE(m_queue->connections(), 5);
        QCOMPARE(item(u"rateLimitChoice"_s)->property("currentText").toString(), u"2 MB/s"_s);
        QCOMPARE(item(u"connectionsChoice"_s)->property("value").toInt(), 5);
    }

    void loggedOutShowsOnlyTheCardPanel()
    {
        load(u"QuarloApp"_s);
        QTRY_VERIFY(item(u"cardAccess"_s) && item(u"cardAccess"_s)->isVisible());
        QVERIFY(!item(u"extractButton"_s)->isVisible());
        QVERIFY(!item(u"switchCardButton"_s)->isVisible());

        QQuickItem *verify = item(u"verifyButton"_s);
        QCOMPARE(find(u"verifyLabel"_s)->property("text").toString(), u"验证卡密"_s);
        QVERIFY(!verify->isEnabled());

        // White space alone neither enables the button nor lets Enter log in.
        type(u"cardField"_s, u"   "_s);
        QVERIFY(!verify->isEnabled());
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QTest::qWait(50);
        QVERIFY(!item(u"notice"_s)->isVisible());

        QTest::keyClick(m_window.get(), Qt::Key_A);
        QVERIFY(verify->isEnabled());
        QTest::keyClick(m_window.get(), Qt::Key_Backspace);
        QVERIFY(!verify->isEnabled());
    }

    // Closing the window ends the page's session first; the window closes once it is over.
    void closingTheWindowShutsTheSessionDownFirst()
    {
        load(u"QuarloApp"_s);
        QTRY_VERIFY(item(u"cardAccess"_s) && item(u"cardAccess"_s)->isVisible());
        m_window->close();
        QVERIFY(m_window->isVisible());
        QTRY_VERIFY(!m_window->isVisible());
    }

    void extractButtonWaitsForTheRunningAction()
    {
        loggedInScreen();
        QCOMPARE(find(u"cardCode"_s)->property("text").toString(), u"CARD1"_s);
        QCOMPARE(find(u"quotaLine"_s)->property("text").toString(), u"剩余 9 次 · 单次解析上限以卡密为准"_s);
        QObject *extract = find(u"extractButton"_s);
        QCOMPARE(extract->property("text").toString(), u"开始提取"_s);
        QVERIFY(extract->property("enabled").toBool());

        // The history dialog is an action that lasts until the dialog closes.
        click(u"historyButton"_s);
        QTRY_VERIFY(m_state->cardPanel()->historyOpen());
        QVERIFY(m_state->actions()->busy());
        QCOMPARE(extract->property("text").toString(), u"提交中…"_s);
        QVERIFY(!extract->property("enabled").toBool());
        QVERIFY(!find(u"switchCardButton"_s)->property("enabled").toBool());
        QTRY_VERIFY(item(u"historyEmpty"_s) && item(u"historyEmpty"_s)->isVisible());

        click(u"historyCloseButton"_s);
        QTRY_VERIFY(!m_state->actions()->busy());
        QVERIFY(!m_state->cardPanel()->historyOpen());
        QCOMPARE(extract->property("text").toString(), u"开始提取"_s);
        QVERIFY(extract->property("enabled").toBool());
    }

    void shareInputFollowsTheLinkField()
    {
        loggedInScreen();
        QQuickItem *link = item(u"linkField"_s);

        link->setProperty("text", u"快来看 https://pan.baidu.com/s/1AbC 提取码: ab12"_s);
        QTRY_VERIFY(item(u"detectedCodeBox"_s)->isVisible());
        QCOMPARE(find(u"detectedCodeText"_s)->property("text").toString(), u"已自动识别提取码：ab12"_s);
        QVERIFY(!item(u"codeEntry"_s)->isVisible());
        QVERIFY(!item(u"codeHint"_s)->isVisible());

        link->setProperty("text", u"https://pan.baidu.com/s/1AbC"_s);
        QTRY_VERIFY(item(u"codeEntry"_s)->isVisible());
        QVERIFY(!item(u"detectedCodeBox"_s)->isVisible());
        type(u"codeField"_s, u"x1y2z"_s);
        QCOMPARE(m_state->share()->codeText(), u"x1y2"_s); // at most four characters

        // Moving the cursor in the link field is a change of it too.
        link->setProperty("cursorPosition", 3);
        QCOMPARE(m_state->share()->codeText(), QString());
        QCOMPARE(find(u"codeField"_s)->property("text").toString(), QString());

        link->setProperty("text", u"没有链接的文字"_s);
        QTRY_VERIFY(item(u"codeHint"_s)->isVisible());
        QVERIFY(!item(u"codeEntry"_s)->isVisible());
    }

    // A share of thousands of files: the list makes rows only for what is in sight, and scrolling
    // it brings the last file's row, with its name and button, into being.
    void aLongFileListMakesOnlyTheRowsInSight()
    {
        const int files = 2000;
        QJsonArray list;
        for (int i = 1; i <= files; ++i)
            list.append(QJsonObject{{u"fid"_s, QString::number(i)},
                                    {u"name"_s, u"file-%1.bin"_s.arg(i)},
                                    {u"size"_s, 20 * 1024}});
        m_service->latestTask = FakeService::task(u"t1"_s, u"ready"_s, 1);
        m_service->files.insert(u"t1"_s, list);
        loggedInScreen();
        QTRY_COMPARE(m_state->tasks()->files()->count(), files);

        auto *view = item(u"fileList"_s);
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->property("count").toInt(), files);
        // Every row item the list holds, in sight or kept for reuse.
        const auto content = [view] { return view->property("contentItem").value<QQuickItem *>(); };
        // The titles of the rows in the list's viewport.
        const auto rows = [view, content] {
            QStringList titles;
            const qreal top = view->property("contentY").toReal();
            for (QQuickItem *row : content()->childItems()) {
                const bool inSight = row->y() + row->height() > top && row->y() < top + view->height();
                if (row->isVisible() && inSight && row->property("title").isValid())
                    titles.append(row->property("title").toString());
            }
            return titles;
        };
        QTRY_VERIFY(!rows().isEmpty());
        QVERIFY(rows().contains(u"file-1.bin"_s));
        QVERIFY2(content()->childItems().size() < 60,
                 qPrintable(QString::number(content()->childItems().size())));
        QVERIFY(view->height() < m_window->height());

        QMetaObject::invokeMethod(view, "positionViewAtEnd");
        QTRY_VERIFY(rows().contains(u"file-2000.bin"_s));
        QVERIFY2(content()->childItems().size() < 60,
                 qPrintable(QString::number(content()->childItems().size())));
        QVERIFY(!rows().contains(u"file-1.bin"_s));
    }

    void progressDialogFollowsTheTask()
    {
        m_service->latestTask = FakeService::task(u"t1"_s, u"importing"_s, 2);
        loggedInScreen();

        QTRY_VERIFY(m_state->tasks()->feedbackOpen());
        QTRY_VERIFY(item(u"feedbackHeading"_s) && item(u"feedbackHeading"_s)->isVisible());
        QCOMPARE(find(u"feedbackHeading"_s)->property("text").toString(), u"正在尝试第 2 条线路"_s);
        // The screen's look of a running task: its accent on the heading.
        QCOMPARE(find(u"feedbackHeading"_s)->property("color").value<QColor>(), QColor(0xC4, 0xA2, 0xFF));

        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_state->tasks()->feedbackOpen());
        QTRY_VERIFY(!item(u"feedbackHeading"_s)->isVisible());
    }
};

QTEST_MAIN(TestHomeScreen)
#include "test_homescreen.moc"
