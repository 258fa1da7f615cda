#include "text/visibletext.h"

#include <QTest>

using namespace quarlo;

class TestVisibleText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shown_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << u"报告 v2.pdf"_qs << u"报告 v2.pdf"_qs;
        QTest::newRow("right-to-left override") << u"abc\u202Egpj.exe"_qs << u"abc<U+202E>gpj.exe"_qs;
        QTest::newRow("isolates and marks")
            << u"\u2066a\u2069\u200E\u200F\u061C"_qs << u"<U+2066>a<U+2069><U+200E><U+200F><U+061C>"_qs;
        QTest::newRow("invisible") << u"\u200Bx\u2060\u2064\uFEFF"_qs
                                   << u"<U+200B>x<U+2060><U+2064><U+FEFF>"_qs;
        QTest::newRow("joiners kept") << u"👩\u200D💻 \u200C"_qs << u"👩\u200D💻 \u200C"_qs;
        // The pictures lie 0x2400 above the C0 codes, so U+001B becomes U+241B; DEL has its own,
        // U+2421.
        QTest::newRow("C0 and DEL as pictures")
            << u"a\u001B]52;c;x\u0007\n\t\u007F"_qs << u"a\u241B]52;c;x\u2407\u240A\u2409\u2421"_qs;
        // These lie right beside replaced characters, such as U+2065 between U+2064 and U+2066,
        // and catch a range that is one too wide.
        QTest::newRow("neighbours kept")
            << u"\u00A0\u202F\u2065\u206A\u200C"_qs << u"\u00A0\u202F\u2065\u206A\u200C"_qs;
        QTest::newRow("C1") << u"\u0085\u009B2J"_qs << u"<U+0085><U+009B>2J"_qs;
        QTest::newRow("line separators") << u"a\u2028b\u2029"_qs << u"a<U+2028>b<U+2029>"_qs;
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + u"x"_qs << u"\uFFFDx"_qs;
    }
    void shown()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(visibleText(text), shown);
    }

    void linesKeepTheirBreaks()
    {
        // In "\r\n" only the carriage return is replaced.
        QCOMPARE(visibleLines(u"\n\u202Ea\r\n\tb\n"_qs), u"\n<U+202E>a\u240D\n\u2409b\n"_qs);
        QCOMPARE(visibleLines(u""_qs), QString());
    }
};

QTEST_GUILESS_MAIN(TestVisibleText)
#include "test_visibletext.moc"
