// The core's classes and functions as the users of the application library meet them on Windows:
// from a DLL of their own, which exports only what carries the export macro. Linking this test at
// all is half of it (the class's data is imported, not patched; a function without the macro
// would be an undefined reference); the rest checks that what was imported is the library's own.
#include "handoff/linkchannel.h"
#include "text/messages.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using quarlo::LinkChannel;

class CoreDll : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metaObjectIsTheLibrarys()
    {
        QCOMPARE(LinkChannel::staticMetaObject.className(), "quarlo::LinkChannel");
        QVERIFY(LinkChannel::staticMetaObject.indexOfSignal("linkReceived(QUrl)") >= 0);
        LinkChannel channel(QStringLiteral("quarlo-dll-test-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces));
        QCOMPARE(channel.metaObject(), &LinkChannel::staticMetaObject);
        QVERIFY(qobject_cast<LinkChannel *>(static_cast<QObject *>(&channel)) == &channel);
    }

    void freeFunctionsComeFromTheLibrary()
    {
        QCOMPARE(quarlo::messages::enterCardCode(), QStringLiteral("请输入卡密"));
        QCOMPARE(quarlo::messages::malformedResponse(), QStringLiteral("服务响应格式无效"));
    }

    void signalsReachAConnectionMadeOutside()
    {
        LinkChannel channel(QStringLiteral("quarlo-dll-test-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces));
        QSignalSpy spy(&channel, &LinkChannel::linkReceived);
        QList<QUrl> links;
        connect(&channel, &LinkChannel::linkReceived, this, [&links](const QUrl &link) { links << link; });
        channel.setStartArguments({QStringLiteral("quarlodl://download?tid=t1")});
        QCOMPARE(spy.count(), 1);
        QCOMPARE(links, QList<QUrl>{QUrl(QStringLiteral("quarlodl://download?tid=t1"))});
    }
};

QTEST_GUILESS_MAIN(CoreDll)
#include "test_core_dll.moc"
