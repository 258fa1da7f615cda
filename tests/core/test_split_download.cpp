// A file fetched over several connections at once, against the scripted HTTPS server: every
// connection's answer is checked as strictly as a single download's, a bad one fails that
// connection only, and a stopped download resumes every range.
#include "download/disk/partfile.h"
#include "download/jobs/transferattempt.h"
#include "downloadharness.h"

#include <QRegularExpression>

using namespace quarlo;
using namespace quarlo::test;

namespace {

// Four ranges of 1 MiB.
constexpr qint64 fileSize = 4 * 1024 * 1024;
const QByteArray file = content(fileSize);
constexpr qint64 second = fileSize / 4; // where the second range begins

struct AskedRange {
    qint64 first = -1;
    qint64 last = -1; // -1: to the end
};

AskedRange askedRange(const Request &request)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(request.header("range")));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toLongLong(),
            match.captured(2).isEmpty() ? -1 : match.captured(2).toLongLong()};
}

using Spoil = std::function<Response(const Request &request)>;

Response rangeOf(qint64 first, qint64 last, qint64 total)
{
    Response response;
    response.status = 206;
    response.headers.emplaceBack("content-range", "bytes " + QByteArray::number(first) + '-' +
                                                      QByteArray::number(last) + '/' +
                                                      QByteArray::number(total));
    response.body = file.mid(first, last - first + 1);
    return response;
}

// The whole file with 200, as a server that ignores ranges sends it.
Response wholeFile()
{
    Response response;
    response.body = file;
    return response;
}

// A queue that splits this file over that many connections.
void splitOver(DownloadHarness &harness, int connections)
{
    harness.queue->setSplitThreshold(fileSize);
    harness.queue->setConnections(connections);
}

// Serves the file by range in chunks, so that the connections overlap; the first request for the
// second range is answered by `spoil` instead.
void serveSpoilingSecond(DownloadHarness &harness, const Spoil &spoil)
{
    auto spoilt = std::make_shared<bool>(false);
    harness.server.setHandler([spoil, spoilt](const Request &request) {
        if (spoil && askedRange(request).first == second && !*spoilt) {
            *spoilt = true;
            return spoil(request);
        }
        return chunked(Response::bytes(file, request), 8, 2ms);
    });
}

} // namespace

Q_DECLARE_METATYPE(Spoil)
Q_DECLARE_METATYPE(std::vector<quarlo::PartFile::Range>)

class TestSplitDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitsByLength_data()
    {
        using Ranges = std::vector<PartFile::Range>;
        QTest::addColumn<Ranges>("missing");
        QTest::addColumn<int>("connections");
        QTest::addColumn<Ranges>("parts");
        constexpr qint64 mib = 1024 * 1024;
        QTest::newRow("one range in four")
            << Ranges{{0, 8 * mib}} << 4
            << Ranges{{0, 2 * mib}, {2 * mib, 2 * mib}, {4 * mib, 2 * mib}, {6 * mib, 2 * mib}};
        QTest::newRow("three on 64 KiB bounds")
            << Ranges{{0, 3 * mib}} << 3 << Ranges{{0, mib}, {mib, mib}, {2 * mib, mib}};
        QTest::newRow("never below 1 MiB")
            << Ranges{{5, 2 * mib + 7}} << 8 << Ranges{{5, mib}, {mib + 5, mib + 7}};
        QTest::newRow("too small to split") << Ranges{{100, mib}} << 8 << Ranges{{100, mib}};
        QTest::newRow("the longer gap gets more")
            << Ranges{{0, 6 * mib}, {10 * mib, 2 * mib}} << 4
            << Ranges{{0, 2 * mib}, {2 * mib, 2 * mib}, {4 * mib, 2 * mib}, {10 * mib, 2 * mib}};
        QTest::newRow("one connection")
            << Ranges{{0, 8 * mib}, {9 * mib, mib}} << 1 << Ranges{{0, 8 * mib}, {9 * mib, mib}};
    }

    void splitsByLength()
    {
        using Ranges = std::vector<PartFile::Range>;
        QFETCH(Ranges, missing);
        QFETCH(int, connections);
        QFETCH(Ranges, parts);
        QCOMPARE(TransferAttempt::split(missing, connections), parts);
    }

    // Every connection's answer is checked; one that fails its checks fails that connection alone,
    // nothing of it is written, and another connection fetches its range once done with its own.
    void aBadConnectionFailsAlone_data()
    {
        QTest::addColumn<Spoil>("spoil");
        QTest::newRow("every answer as asked") << Spoil();
        QTest::newRow("200 to a range") << Spoil([](const Request &) { return wholeFile(); });
        QTest::newRow("another range")
            << Spoil([](const Request &) { return rangeOf(second + 1, 2 * second, fileSize); });
        QTest::newRow("the total length changes")
            << Spoil([](const Request &) { return rangeOf(second, 2 * second - 1, fileSize + 1); });
        QTest::newRow("the content length differs") << Spoil([](const Request &) {
            Response response = rangeOf(second, 2 * second - 1, fileSize);
            response.headers.emplaceBack("content-length", QByteArray::number(second - 1));
            response.body.chop(1);
            return response;
        });
        QTest::newRow("416 mid-file") << Spoil([](const Request &) {
            Response response;
            response.status = 416;
            response.headers.emplaceBack("content-range", "bytes */" + QByteArray::number(fileSize));
            return response;
        });
        QTest::newRow("busy") << Spoil([](const Request &) {
            Response response;
            response.status = 503;
            return response;
        });
        QTest::newRow("body cut short") << Spoil([](const Request &request) {
            Response response = Response::bytes(file, request);
            response.chunks = {response.body.left(1000)};
            response.end = Response::End::close;
            return response;
        });
    }

    void aBadConnectionFailsAlone()
    {
        QFETCH(Spoil, spoil);
        DownloadHarness harness;
        splitOver(harness, 4);
        serveSpoilingSecond(harness, spoil);
        DownloadJob *job = harness.download(fileSize);

        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QVERIFY(fileContent(harness.target()) == file);
        QVERIFY(!QFileInfo::exists(harness.part()));
        QCOMPARE(harness.resolves, 1); // one link for every connection
        QVERIFY(!job->activeConnection());
        // Four closed ranges, the last to the end; a spoilt one asked again from where its good
        // bytes end.
        const QList<Request> sent = harness.server.requests();
        QList<QByteArray> ranges;
        for (const Request &request : sent)
            ranges << request.header("range");
        QList<QByteArray> expected{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                   "bytes=3145728-"};
        if (spoil) {
            // A body cut short may have left its first bytes written (then they are not asked for
            // again) or not, as the connection's end came.
            const QByteArray again = "bytes=1049576-2097151";
            const bool someKept =
                QTest::currentDataTag() == QByteArray("body cut short") && ranges.contains(again);
            expected << (someKept ? again : QByteArray("bytes=1048576-2097151"));
        }
        std::sort(ranges.begin(), ranges.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(ranges, expected);
        QCOMPARE(job->transferred(), fileSize);
    }

    // When every connection fails, the download fails with what ended the last one, and what was
    // written stays for the next attempt.
    void everyConnectionFailing()
    {
        DownloadHarness harness;
        splitOver(harness, 2);
        harness.server.setHandler([](const Request &request) {
            if (askedRange(request).first == 0)
                return Response::bytes(file, request);
            return wholeFile(); // the server ignores the range
        });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(*job->error(), QStringLiteral("百度未确认续传位置，已停止以避免文件损坏"));
        QCOMPARE(job->received(), fileSize / 2);
        QVERIFY(!QFileInfo::exists(harness.target()));
        QVERIFY(QFileInfo::exists(harness.part()));
    }

    // The other connections begin once the first has its answer: held, it stays alone; a server
    // that ignores ranges answers it with the whole file, which then comes over it alone.
    void theFirstAnswerComesFirst_data()
    {
        QTest::addColumn<bool>("ignoresRanges");
        QTest::newRow("ranges served") << false;
        QTest::newRow("ranges ignored") << true;
    }

    void theFirstAnswerComesFirst()
    {
        QFETCH(bool, ignoresRanges);
        DownloadHarness harness;
        splitOver(harness, 4);
        harness.server.setHandler([ignoresRanges](const Request &request) {
            if (!ignoresRanges)
                return Response::bytes(file, request);
            return wholeFile();
        });
        harness.server.hold(true);
        DownloadJob *job = harness.add(fileSize);
        QVERIFY(QTest::qWaitFor([&] { return harness.server.requests().size() == 1; }, 5000));
        QTest::qWait(100);
        QCOMPARE(harness.server.requests().size(), 1);
        QCOMPARE(harness.server.requests().constFirst().header("range"), QByteArray("bytes=0-1048575"));
        harness.server.hold(false);
        run(harness.queue->idle());
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QVERIFY(fileContent(harness.target()) == file);
        QCOMPARE(harness.server.requests().size(), ignoresRanges ? 1 : 4);
    }

    // A file below the size worth splitting, or with one connection allowed, is fetched as before.
    void oneConnectionBelowTheThreshold()
    {
        DownloadHarness harness;
        harness.queue->setSplitThreshold(fileSize + 1);
        harness.queue->setConnections(8);
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().size(), 1);
        QCOMPARE(harness.server.requests().constFirst().header("range"), QByteArray());
    }

    // A pause while every connection is in its body stops them all at once; the resumed download
    // asks for exactly what each range still misses, also with fewer connections, and the file
    // ends identical.
    void aStoppedSplitResumesEveryRange_data()
    {
        QTest::addColumn<int>("resumeWith");
        QTest::newRow("as many connections") << 4;
        QTest::newRow("one connection") << 1;
    }

    void aStoppedSplitResumesEveryRange()
    {
        QFETCH(int, resumeWith);
        DownloadHarness harness;
        splitOver(harness, 4);
        // Slow bodies: 64 chunks of 16 KiB, 20 ms apart.
        harness.server.setHandler(
            [](const Request &request) { return chunked(Response::bytes(file, request), 64, 20ms); });
        DownloadJob *job = harness.add(fileSize);
        QVERIFY(QTest::qWaitFor([&] { return job->received() >= fileSize / 4; }, 10000));
        harness.queue->pause(*job);
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::paused);
        QVERIFY(!job->activeConnection());
        QVERIFY(QTest::qWaitFor([&] { return harness.server.openConnectionCount() == 0; }, 5000));
        const qint64 held = job->received();
        QVERIFY(held > 0 && held < fileSize);

        const int before = int(harness.server.requests().size());
        QCOMPARE(before, 4);
        harness.queue->setConnections(resumeWith);
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        harness.queue->resume(*job);
        run(harness.queue->idle());
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QVERIFY(fileContent(harness.target()) == file);
        // Nothing held was asked for again: the new requests cover exactly the missing bytes.
        qint64 asked = 0;
        const QList<Request> sent = harness.server.requests();
        for (qsizetype i = before; i < sent.size(); ++i) {
            const AskedRange range = askedRange(sent[i]);
            QVERIFY(range.first > 0);
            asked += (range.last < 0 ? fileSize - 1 : range.last) - range.first + 1;
        }
        QCOMPARE(asked, fileSize - held);
        QVERIFY(sent.size() - before >= 4); // each of the four ranges has bytes missing
    }
};

QTEST_GUILESS_MAIN(TestSplitDownload)
#include "test_split_download.moc"
