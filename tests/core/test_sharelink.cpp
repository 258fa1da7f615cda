/*
 * Checks how a share address and its four-character extraction code are picked out of pasted text,
 * and which code wins when a separate field holds one too. Each _data slot fills a table, and Qt
 * Test runs the slot of the same name once per row. Rows that must fail name the exact message of
 * the ApiFailure they expect. The settings supply the host, and the last test changes it to show
 * that the host is not fixed.
 */
#include "api/sharelink.h"
#include "errors.h"
#include "settings.h"

#include <QTest>

using namespace quarlo;

namespace {

// Sets the host explicitly, so the rows do not depend on the default in NetworkSettings.
NetworkSettings shareSettings()
{
    NetworkSettings settings;
    settings.shareHost = QStringLiteral("pan.baidu.com");
    return settings;
}

// Compared word for word with the failure's message, so a change of wording in the library has to
// be made here as well.
const QString noLink = QStringLiteral("请粘贴百度网盘分享链接");
const QString badCode = QStringLiteral("提取码需为4位字母或数字");

} // namespace

class TestShareLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseShare_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("code");
        // Empty means the call must succeed. Failing rows leave link and code empty, since neither
        // is looked at after a throw.
        QTest::addColumn<QString>("error");

        // The id mixes both letter cases, digits, a hyphen and an underscore, so a pattern that
        // misses one of them would cut the link short.
        const QString address = QStringLiteral("https://pan.baidu.com/s/1AbC-d_E9");
        QTest::newRow("whole share message")
            << QStringLiteral(
                   "链接: https://pan.baidu.com/s/1AbC-d_E9 提取码: x7Yz 复制这段内容后打开百度网盘手机App")
            << address << QStringLiteral("x7Yz") << QString();
        QTest::newRow("bare address") << address << address << QString() << QString();
        // The query gives the code but is not part of the link, which ends with the id.
        QTest::newRow("pwd in the query, fragment after it")
            << QStringLiteral("https://pan.baidu.com/s/1AbC-d_E9?pwd=q1W2#list") << address
            << QStringLiteral("q1W2") << QString();
        QTest::newRow("code before the address")
            << QStringLiteral("PWD=abcd https://pan.baidu.com/s/1AbC-d_E9") << address
            << QStringLiteral("abcd") << QString();
        // The keyword matches in any case, while the code keeps the case it was written in.
        QTest::newRow("mixed-case keyword")
            << address + QStringLiteral(" Pwd: AbC1") << address << QStringLiteral("AbC1") << QString();
        QTest::newRow("full-width colon")
            << address + QStringLiteral(" 提取码：ab12") << address << QStringLiteral("ab12") << QString();
        QTest::newRow("no separator")
            << address + QStringLiteral(" 密码ab12") << address << QStringLiteral("ab12") << QString();
        // The id takes ASCII only. A Unicode-aware word class would swallow the Chinese letters
        // too.
        QTest::newRow("Chinese text right after the address")
            << QStringLiteral("https://pan.baidu.com/s/1AbC-d_E9分享给你") << address << QString()
            << QString();
        // In running text nothing has to end the code, so abcde gives abcd. The separate code
        // field is stricter and refuses five characters.
        QTest::newRow("five characters give the first four")
            << address + QStringLiteral(" 提取码: abcde") << address << QStringLiteral("abcd") << QString();
        // Too short a code is no error here: the link is still returned, with an empty code.
        QTest::newRow("three characters give none")
            << address + QStringLiteral(" 提取码: abc") << address << QString() << QString();
        // ECMAScript white space that PCRE's \s does not cover, and line breaks.
        QTest::newRow("ideographic and no-break space")
            << address + QStringLiteral(" 提取码\u3000:\u00a0ab12") << address << QStringLiteral("ab12")
            << QString();
        QTest::newRow("line breaks and BOM") << address + QStringLiteral("\n提取码\r\n：\ufeffab12")
                                             << address << QStringLiteral("ab12") << QString();
        // Case-insensitive matching must not fold non-ASCII letters onto ASCII ones.
        QTest::newRow("kelvin sign is not a K")
            << address + QStringLiteral(" pwd=\u212Aab1") << address << QString() << QString();
        QTest::newRow("first of two addresses")
            << QStringLiteral("https://pan.baidu.com/s/first http://pan.baidu.com/s/second")
            << QStringLiteral("https://pan.baidu.com/s/first") << QString() << QString();
        QTest::newRow("http stays http")
            << QStringLiteral("看 http://pan.baidu.com/s/1x_Y")
            << QStringLiteral("http://pan.baidu.com/s/1x_Y") << QString() << QString();
        // A high surrogate without its partner makes the string invalid UTF-16, which PCRE refuses
        // to search when it checks its subject. The address and code behind it must still be
        // found.
        QTest::newRow("lone surrogate before the address")
            << QStringLiteral("x") + QChar(0xd800) + QStringLiteral(" https://pan.baidu.com/s/1x 提取码 ab12")
            << QStringLiteral("https://pan.baidu.com/s/1x") << QStringLiteral("ab12") << QString();

        // Unlike the code keyword, the scheme is matched with its case.
        QTest::newRow("scheme in capitals")
            << QStringLiteral("HTTPS://pan.baidu.com/s/1x") << QString() << QString() << noLink;
        QTest::newRow("other host") << QStringLiteral("https://yun.baidu.com/s/1x") << QString() << QString()
                                    << noLink;
        // The host must be escaped when it goes into a pattern, or its dot would match the X.
        QTest::newRow("dot is not any character")
            << QStringLiteral("https://panXbaidu.com/s/1x") << QString() << QString() << noLink;
        // The host matches up to .com, but a dot follows where /s/ has to stand.
        QTest::newRow("host as a prefix of another")
            << QStringLiteral("https://pan.baidu.com.evil.example/s/1x") << QString() << QString() << noLink;
        QTest::newRow("no id") << QStringLiteral("https://pan.baidu.com/s/") << QString() << QString()
                               << noLink;
        QTest::newRow("empty") << QString() << QString() << QString() << noLink;
    }

    void parseShare()
    {
        QFETCH(QString, text);
        QFETCH(QString, link);
        QFETCH(QString, code);
        QFETCH(QString, error);
        try {
            // The qualifier is needed: inside the class the plain name finds the test slot, which
            // hides the library function.
            const ShareLink share = quarlo::parseShare(text, shareSettings());
            // Reached only if nothing was thrown, so a row that names an error fails here.
            QVERIFY2(error.isEmpty(), "expected a failure");
            QCOMPARE(share.link, link);
            QCOMPARE(share.code, code);
        } catch (const ApiFailure &failure) {
            // Also catches an unexpected failure: in a row meant to succeed, the message is
            // compared with an empty string.
            QCOMPARE(failure.message, error);
        }
    }

    // The order the rows fix: a missing address fails first, then a code in the text wins, then
    // the trimmed field is used. A blank field means no code, and anything else there must be
    // exactly four ASCII letters or digits.
    void selectExtractionCode_data()
    {
        QTest::addColumn<QString>("linkText");
        QTest::addColumn<QString>("codeText");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");

        const QString address = QStringLiteral("https://pan.baidu.com/s/1x");
        QTest::newRow("code in the text wins")
            << address + QStringLiteral(" 提取码: ab12") << QStringLiteral("zz99") << QStringLiteral("ab12")
            << QString();
        // The field is not even validated once the text has supplied a code.
        QTest::newRow("code in the text wins over a bad field")
            << address + QStringLiteral(" 提取码: ab12") << QStringLiteral("bad") << QStringLiteral("ab12")
            << QString();
        QTest::newRow("code field, trimmed")
            << address << QStringLiteral(" \tAb12 \n") << QStringLiteral("Ab12") << QString();
        QTest::newRow("code field, ECMAScript spaces trimmed")
            << address << QStringLiteral("\u3000ab12\ufeff") << QStringLiteral("ab12") << QString();
        QTest::newRow("no code anywhere") << address << QString() << QString() << QString();
        QTest::newRow("blank code field") << address << QStringLiteral("   ") << QString() << QString();
        QTest::newRow("three characters") << address << QStringLiteral("ab1") << QString() << badCode;
        QTest::newRow("five characters") << address << QStringLiteral("ab123") << QString() << badCode;
        // Four characters, so only the ASCII rule refuses them.
        QTest::newRow("full-width letters") << address << QStringLiteral("ａｂｃｄ") << QString() << badCode;
        // Trimming touches the ends only. The inner blank stays and counts as a wrong character,
        // though the length is four.
        QTest::newRow("blank inside") << address << QStringLiteral("ab 1") << QString() << badCode;
        // Both inputs hold a usable code, yet without an address neither is returned.
        QTest::newRow("no address") << QStringLiteral("提取码: ab12") << QStringLiteral("ab12") << QString()
                                    << noLink;
    }

    void selectExtractionCode()
    {
        QFETCH(QString, linkText);
        QFETCH(QString, codeText);
        QFETCH(QString, code);
        QFETCH(QString, error);
        try {
            const QString selected = quarlo::selectExtractionCode(linkText, codeText, shareSettings());
            QVERIFY2(error.isEmpty(), "expected a failure");
            QCOMPARE(selected, code);
        } catch (const ApiFailure &failure) {
            QCOMPARE(failure.message, error);
        }
    }

    void shareHostComesFromSettings()
    {
        NetworkSettings settings = shareSettings();
        settings.shareHost = QStringLiteral("share.example");
        QCOMPARE(quarlo::parseShare(QStringLiteral("https://share.example/s/abc"), settings).link,
                 QStringLiteral("https://share.example/s/abc"));
        // The usual host must now be refused, which a pattern accepting it alongside the
        // configured one would not do.
        QVERIFY_THROWS_EXCEPTION(ApiFailure,
                                 quarlo::parseShare(QStringLiteral("https://pan.baidu.com/s/abc"), settings));
    }
};

QTEST_GUILESS_MAIN(TestShareLink)
#include "test_sharelink.moc"
