/*
 * Checks which download links DownloadHandoff::parse accepts and how it rejects the others.
 * Accepted links are compared by the task number and optional file number read from them, refused
 * ones by the exact text of the FormatException thrown. That text tells two kinds of refusal
 * apart: a link whose form is wrong, and a well-formed link whose numbers are missing or not
 * permitted. Each test function runs once per row of the table function that shares its name with
 * _data added.
 */
#include "errors.h"
#include "handoff/downloadhandoff.h"

#include <QTest>

using namespace quarlo;
using namespace Qt::StringLiterals;

namespace {

// Both texts are compared character for character, so a change to the parser's wording has to be
// repeated here.
const QString invalidLink = QStringLiteral("无效的下载器任务链接");
const QString invalidNumber = QStringLiteral("下载任务编号无效");

// A link of exactly `length` characters whose task number fills what the rest leaves.
QString linkOfLength(qsizetype length)
{
    // This start is 24 characters long, so a length of 513 leaves 489 letters for the number; the
    // result is exact only for lengths of 24 or more.
    const QString start = QStringLiteral("quarlodl://download?tid=");
    return start + QString(length - start.size(), u'a');
}

} // namespace

class TestHandoff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void acceptsWellFormedLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("tid");
        QTest::addColumn<QString>("fid"); // null: no file number

        QTest::newRow("task only") << "quarlodl://download?tid=Ab_9-z"
                                   << "Ab_9-z" << QString();
        QTest::newRow("task and file") << "quarlodl://download?tid=t1&fid=f_2"
                                       << "t1"
                                       << "f_2";
        QTest::newRow("file first") << "quarlodl://download?fid=f2&tid=t1"
                                    << "t1"
                                    << "f2";
        // Scheme and host compare without regard to case, but member names do not: TID is refused
        // further down.
        QTest::newRow("scheme and host in capitals") << "QUARLODL://DOWNLOAD?tid=t1"
                                                     << "t1" << QString();
        QTest::newRow("mixed case") << "QuarloDL://DownLoad?tid=t1&fid=F1"
                                    << "t1"
                                    << "F1";
        // The longest number allowed; 81 characters are refused below, for task and file alike.
        QTest::newRow("80 characters")
            << u"quarlodl://download?tid="_s + QString(80, u'7') << QString(80, u'7') << QString();
        // Values are judged after decoding: %2D and %2d both become a hyphen, which is a permitted
        // character even on its own.
        QTest::newRow("encoded -") << "quarlodl://download?tid=a%2Db&fid=%2d"
                                   << "a-b"
                                   << "-";
        // %69 is the letter i, so the decoded name is tid.
        QTest::newRow("encoded member name") << "quarlodl://download?t%69d=t1"
                                             << "t1" << QString();
        // An empty fragment passes, while one with text (#top) is refused.
        QTest::newRow("bare #") << "quarlodl://download?tid=t1#"
                                << "t1" << QString();
        QTest::newRow("empty user information") << "quarlodl://@download?tid=t1"
                                                << "t1" << QString();
        QTest::newRow("empty pieces between members") << "quarlodl://download?&tid=t1&&fid=f1&"
                                                      << "t1"
                                                      << "f1";
        // The link without padding has 26 characters, so 486 ampersands bring it to exactly 512,
        // the greatest length accepted. They add only empty pieces, which leaves the number short
        // and valid.
        QTest::newRow("512 characters")
            << u"quarlodl://download?tid=t1"_s + QString(512 - 26, u'&') << "t1" << QString();
    }

    void acceptsWellFormedLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, tid);
        QFETCH(QString, fid);
        const DownloadHandoff handoff = DownloadHandoff::parse(QUrl(link));
        QCOMPARE(handoff.tid(), tid);
        // A null text stands for an absent file number, so both sides must agree on presence
        // before any value is read.
        QCOMPARE(handoff.fid().has_value(), !fid.isNull());
        // The comparison above ends the function on a mismatch, so the optional holds a value
        // whenever it is dereferenced here.
        if (!fid.isNull())
            QCOMPARE(*handoff.fid(), fid);
    }

    void refusesMalformedLinks_data()
    {
        QTest::addColumn<QUrl>("link");
        QTest::addColumn<QString>("message");

        // Builds the QUrl while the table is filled, so parse receives what QUrl made of the text,
        // including an invalid QUrl for text it cannot read.
        const auto row = [](const char *name, const QString &link, const QString &message) {
            QTest::newRow(name) << QUrl(link) << message;
        };
        // The form of the link itself.
        row("other scheme", u"https://download?tid=t1"_s, invalidLink);
        row("other host", u"quarlodl://upload?tid=t1"_s, invalidLink);
        // Without the two slashes, download is the path and the host stays empty.
        row("no host", u"quarlodl:download?tid=t1"_s, invalidLink);
        row("not a URI", u"quarlodl://down load?tid=t1"_s, invalidLink);
        row("user name", u"quarlodl://user@download?tid=t1"_s, invalidLink);
        row("user and password", u"quarlodl://user:pw@download?tid=t1"_s, invalidLink);
        row("port", u"quarlodl://download:8080?tid=t1"_s, invalidLink);
        row("path /", u"quarlodl://download/?tid=t1"_s, invalidLink);
        row("longer path", u"quarlodl://download/task?tid=t1"_s, invalidLink);
        row("fragment", u"quarlodl://download?tid=t1#top"_s, invalidLink);
        row("further member", u"quarlodl://download?tid=t1&x=1"_s, invalidLink);
        // A piece with a value but no name is refused, unlike the wholly empty pieces accepted
        // above.
        row("member without name", u"quarlodl://download?tid=t1&=1"_s, invalidLink);
        row("member name in capitals", u"quarlodl://download?TID=t1"_s, invalidLink);
        row("tid twice", u"quarlodl://download?tid=t1&tid=t2"_s, invalidLink);
        row("tid twice, equal values", u"quarlodl://download?tid=t1&tid=t1"_s, invalidLink);
        row("fid twice", u"quarlodl://download?tid=t1&fid=f1&fid=f1"_s, invalidLink);
        // The bare fid already counts as the first occurrence, so the repetition decides the
        // message, not the empty value.
        row("fid twice, one empty", u"quarlodl://download?tid=t1&fid&fid=f1"_s, invalidLink);
        // The length is checked before the numbers: 513 characters with a number that is too long
        // anyway are an invalid link, 512 with the same kind of number an invalid number.
        row("513 characters", linkOfLength(513), invalidLink);
        // 488 letters remain for the number, far over 80, yet the link itself is just short enough
        // to reach the number check.
        row("512 characters, number too long", linkOfLength(512), invalidNumber);
        // Measured encoded: 60 Chinese characters are 540 characters on the wire.
        row("long once encoded", u"quarlodl://download?tid="_s + QString(60, u'中'), invalidLink);

        // The numbers.
        row("no query", u"quarlodl://download"_s, invalidNumber);
        row("empty query", u"quarlodl://download?"_s, invalidNumber);
        row("file without task", u"quarlodl://download?fid=f1"_s, invalidNumber);
        row("empty task", u"quarlodl://download?tid="_s, invalidNumber);
        row("task without =", u"quarlodl://download?tid"_s, invalidNumber);
        row("empty file", u"quarlodl://download?tid=t1&fid="_s, invalidNumber);
        row("81 characters", u"quarlodl://download?tid="_s + QString(81, u'a'), invalidNumber);
        row("file of 81 characters", u"quarlodl://download?tid=t1&fid="_s + QString(81, u'a'), invalidNumber);
        row("dot", u"quarlodl://download?tid=t.1"_s, invalidNumber);
        row("encoded blank", u"quarlodl://download?tid=t%201"_s, invalidNumber);
        row("+ is a blank", u"quarlodl://download?tid=t+1"_s, invalidNumber);
        row("encoded +", u"quarlodl://download?tid=t%2B1"_s, invalidNumber);
        // A regular expression ending in $ can also match before a final line feed, so this row
        // guards against a check that is not anchored at the very end.
        row("encoded line feed at the end", u"quarlodl://download?tid=t1%0A"_s, invalidNumber);
        row("encoded line feed in file", u"quarlodl://download?tid=t1&fid=f1%0A"_s, invalidNumber);
        row("non-ASCII letter", u"quarlodl://download?tid=t%C3%A41"_s, invalidNumber);
        row("Chinese", u"quarlodl://download?tid=任务"_s, invalidNumber);
        // The query must be split before it is decoded: the task number is then t1&fid=f1 and is
        // refused. Decoding first would yield two valid members.
        row("encoded &", u"quarlodl://download?tid=t1%26fid=f1"_s, invalidNumber);
        row("value with =", u"quarlodl://download?tid=t1=2"_s, invalidNumber);
        // A bad file number refuses the whole link; it is not dropped in favour of the valid task.
        row("invalid file, valid task", u"quarlodl://download?tid=t1&fid=f/1"_s, invalidNumber);
    }

    void refusesMalformedLinks()
    {
        QFETCH(QUrl, link);
        QFETCH(QString, message);
        try {
            DownloadHandoff::parse(link);
            // Reached only when parse returns normally; QFAIL records the failure and leaves the
            // function.
            QFAIL("the link was accepted");
        } catch (const FormatException &error) {
            QCOMPARE(error.message, message);
            // errorText puts the name of the error type before the message, and this pins that
            // form too.
            QCOMPARE(errorText(error), u"FormatException: "_s + message);
        }
    }
};

QTEST_GUILESS_MAIN(TestHandoff)
#include "test_handoff.moc"
