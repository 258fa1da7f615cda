// The core's classes as the users of the application library meet them on Windows: from a DLL of
// their own. Linking this test at all is half of it (the class's data is imported, not patched);
// the rest checks that what was imported is the library's own.
#include "handoff/linkchannel.h"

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
