/*
 * Checks which addresses count as storage downloads and how a JSON response becomes a DirectLink,
 * or an ApiFailure with a set message. Each table-driven test pairs a _data slot, which fills the
 * rows, with the slot of the same name, which QtTest runs once per row. The settings come from
 * storageSettings(), so the expected domain and port rest on that one function. The inputs are
 * literals and nothing here opens a connection.
 */
#include "api/directlink.h"
#include "errors.h"
#include "settings.h"

#include <QJsonDocument>
#include <QTest>

using namespace quarlo;

namespace {

// Fields not set here keep the defaults of NetworkSettings. The default user agent expected in
// directLinkFrom_data is the same text as shareHost, so check one when changing the other.
NetworkSettings storageSettings()
{
    NetworkSettings settings;
    settings.storageDomain = QStringLiteral("baidupcs.com");
    settings.storagePort = 443;
    settings.shareHost = QStringLiteral("pan.baidu.com");
    return settings;
}

// Compared in full with ApiFailure::message, so rewording a message in the library means changing
// it here too. Which of the two appears tells whether the url or the header was refused.
const QString badUrl = QStringLiteral("服务未返回有效的百度 HTTPS 直链");
const QString badHeader = QStringLiteral("下载请求头无效");

} // namespace

class TestDirectLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Accepted are https addresses on the configured port whose host is the storage domain or ends
    // in a dot followed by it.
    void isBaiduDownload_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("the domain itself") << QByteArray("https://baidupcs.com/file") << true;
        QTest::newRow("one label in front") << QByteArray("https://d1.baidupcs.com/file?sign=x#f") << true;
        QTest::newRow("several labels in front") << QByteArray("https://a.b.c.baidupcs.com/") << true;
        // An https address without a port stands for 443, so both spellings must give the same
        // answer.
        QTest::newRow("explicit port 443") << QByteArray("https://d.baidupcs.com:443/file") << true;
        // QUrl lowercases the scheme and the host as it parses, so capitals in them must not
        // matter.
        QTest::newRow("capitals in scheme and host") << QByteArray("HTTPS://D.BaiduPCS.COM/file") << true;
        QTest::newRow("http") << QByteArray("http://d.baidupcs.com/file") << false;
        QTest::newRow("other port") << QByteArray("https://d.baidupcs.com:8443/file") << false;
        QTest::newRow("user information") << QByteArray("https://user@d.baidupcs.com/file") << false;
        QTest::newRow("user and password") << QByteArray("https://user:pw@d.baidupcs.com/file") << false;
        // The host ends in the domain's letters, so a plain suffix comparison would accept it; the
        // dot in front of the domain decides.
        QTest::newRow("domain letters without a dot") << QByteArray("https://evilbaidupcs.com/file") << false;
        QTest::newRow("domain as a label of another")
            << QByteArray("https://baidupcs.com.evil.example/file") << false;
        QTest::newRow("domain with another suffix") << QByteArray("https://d.baidupcs.com.cn/file") << false;
        QTest::newRow("domain only in the path") << QByteArray("https://evil.example/baidupcs.com") << false;
        QTest::newRow("other scheme") << QByteArray("ftp://d.baidupcs.com/file") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }

    void isBaiduDownload()
    {
        QFETCH(QByteArray, url);
        QFETCH(bool, accepted);
        // Inside the class the bare name means this slot, which hides the library's function,
        // hence the quarlo:: qualifier. Strict mode keeps QUrl from repairing a row's text before
        // the check sees it.
        QCOMPARE(quarlo::isBaiduDownload(QUrl(QString::fromUtf8(url), QUrl::StrictMode), storageSettings()),
                 accepted);
    }

    // With 48443 configured, an address that names no port still stands for 443 and is refused, so
    // the port cannot be a constant in the check.
    void storagePortComesFromSettings()
    {
        NetworkSettings settings = storageSettings();
        settings.storagePort = 48443;
        QVERIFY(quarlo::isBaiduDownload(QUrl(QStringLiteral("https://d.baidupcs.com:48443/f")), settings));
        QVERIFY(!quarlo::isBaiduDownload(QUrl(QStringLiteral("https://d.baidupcs.com/f")), settings));
    }

    // A row with an error expects a failure, and its url and userAgent are then not compared; that
    // is why the bad header rows may still carry the url.
    void directLinkFrom_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("userAgent");
        QTest::addColumn<QString>("error");

        const QString url = QStringLiteral("https://d.baidupcs.com/file?sign=1");
        // A response with a valid url and the given members after it.
        const auto withUrl = [](const QByteArray &members) -> QByteArray {
            // The members go right behind the url, so they must begin with a comma; empty members
            // give an object with the url alone.
            return "{\"url\":\"https://d.baidupcs.com/file?sign=1\"" + members + '}';
        };
        const QString defaultAgent = QStringLiteral("pan.baidu.com");

        QTest::newRow("no required_headers") << withUrl({}) << url << defaultAgent << QString();
        QTest::newRow("required_headers not an object")
            << withUrl(",\"required_headers\":\"x\"") << url << defaultAgent << QString();
        QTest::newRow("without User-Agent")
            << withUrl(",'required_headers':{'Referer':'x'}") << url << defaultAgent << QString();
        QTest::newRow("User-Agent null")
            << withUrl(",'required_headers':{'User-Agent':null}") << url << defaultAgent << QString();
        // JSON keys are matched exactly: the lower-case key is not found, and the default agent
        // applies as if none had been given.
        QTest::newRow("key case as written")
            << withUrl(",'required_headers':{'user-agent':'x'}") << url << defaultAgent << QString();
        QTest::newRow("User-Agent given") << withUrl(",'required_headers':{'User-Agent':'netdisk;P2SP'}")
                                          << url << QStringLiteral("netdisk;P2SP") << QString();
        // A given empty string is kept; only a missing or null value brings in the default.
        // QCOMPARE treats a null and an empty QString as equal, so QString() serves as the
        // expected value.
        QTest::newRow("empty User-Agent stays empty")
            << withUrl(",'required_headers':{'User-Agent':''}") << url << QString() << QString();
        QTest::newRow("number User-Agent in text form")
            << withUrl(",'required_headers':{'User-Agent':5}") << url << QStringLiteral("5") << QString();
        // 256 units is the longest agent accepted; the next row, one unit longer, is refused.
        QTest::newRow("User-Agent of 256 units")
            << withUrl(",\"required_headers\":{\"User-Agent\":\"" + QByteArray(256, 'a') + "\"}") << url
            << QString(256, u'a') << QString();
        QTest::newRow("User-Agent of 257 units")
            << withUrl(",\"required_headers\":{\"User-Agent\":\"" + QByteArray(257, 'a') + "\"}") << url
            << QString() << badHeader;
        // The doubled backslash leaves the escape to the JSON parser, so the control character
        // appears only in the parsed value.
        QTest::newRow("User-Agent with CR")
            << withUrl(",'required_headers':{'User-Agent':'a\\rb'}") << url << QString() << badHeader;
        QTest::newRow("User-Agent with LF")
            << withUrl(",'required_headers':{'User-Agent':'a\\nb'}") << url << QString() << badHeader;
        QTest::newRow("User-Agent with NUL")
            << withUrl(",'required_headers':{'User-Agent':'a\\u0000b'}") << url << QString() << badHeader;
        QTest::newRow("User-Agent with a C0 control")
            << withUrl(",'required_headers':{'User-Agent':'a\\u001fb'}") << url << QString() << badHeader;
        QTest::newRow("User-Agent with DEL")
            << withUrl(",'required_headers':{'User-Agent':'a\\u007fb'}") << url << QString() << badHeader;
        // A tab is a C0 control too, but is let through unchanged, unlike the controls in the rows
        // above.
        QTest::newRow("User-Agent with a tab") << withUrl(",'required_headers':{'User-Agent':'a\\tb'}") << url
                                               << QStringLiteral("a\tb") << QString();

        QTest::newRow("url missing") << QByteArray("{}") << QString() << QString() << badUrl;
        QTest::newRow("url null") << QByteArray("{'url':null}") << QString() << QString() << badUrl;
        QTest::newRow("url a number") << QByteArray("{'url':443}") << QString() << QString() << badUrl;
        QTest::newRow("url an object")
            << QByteArray("{'url':{'href':'https://d.baidupcs.com/f'}}") << QString() << QString() << badUrl;
        // The space must make the address invalid rather than be quietly encoded as %20.
        QTest::newRow("url not parseable")
            << QByteArray("{'url':'https://d.baidupcs.com/a b'}") << QString() << QString() << badUrl;
        QTest::newRow("url on the service's host")
            << QByteArray("{'url':'https://service.example/f'}") << QString() << QString() << badUrl;
        // Both parts are bad here, http in the url and a line feed in the agent, so the message
        // shows which check comes first.
        QTest::newRow("url checked before the header")
            << QByteArray("{'url':'http://d.baidupcs.com/f','required_headers':{'User-Agent':'a\\nb'}}")
            << QString() << QString() << badUrl;
    }

    // The direct link and a redirect's location go through the same parser: text that one
    // refuses, the other refuses too.
    void referencesParsedAlike_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("absolute") << QByteArray("https://d.baidupcs.com/file?sign=1") << true;
        // Valid means only that the text parses: a relative reference has no host yet, so the
        // domain check has to come separately.
        QTest::newRow("relative") << QByteArray("/file?sign=1") << true;
        QTest::newRow("space") << QByteArray("https://d.baidupcs.com/a b") << false;
        QTest::newRow("bad percent-encoding") << QByteArray("/a%zz") << false;
        QTest::newRow("control character") << QByteArray("/a\x01b") << false;
        QTest::newRow("bare CR") << QByteArray("/a\rb") << false;
    }

    // The same bytes go in once as decoded text and once as a raw header value, and both results
    // must match the row.
    void referencesParsedAlike()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(parseDownloadReference(QString::fromUtf8(text)).isValid(), valid);
        QCOMPARE(parseDownloadReferenceHeader(text).isValid(), valid);
    }

    void directLinkFrom()
    {
        QFETCH(QByteArray, response);
        QFETCH(QString, url);
        QFETCH(QString, userAgent);
        QFETCH(QString, error);
        // Every apostrophe in the response becomes a double quote, so no row can use an apostrophe
        // as data.
        const QJsonObject object =
            QJsonDocument::fromJson(response.replace('\'', '"')).object(); // test JSON uses '

        // Text that does not parse gives an empty object, which would look like a missing url and
        // let a mistyped row pass. Only the row that is literally {} may be empty.
        QVERIFY(!object.isEmpty() || response == "{}");
        try {
            const DirectLink link = quarlo::directLinkFrom(object, storageSettings());
            QVERIFY2(error.isEmpty(), "expected a failure");
            QCOMPARE(link.url, QUrl(url));
            QCOMPARE(link.userAgent, userAgent);
        } catch (const ApiFailure &failure) {
            // A row that expects success also ends here if the call fails, and the message then
            // differs from its empty error.
            QCOMPARE(failure.message, error);
        }
    }
};

QTEST_GUILESS_MAIN(TestDirectLink)
#include "test_directlink.moc"
