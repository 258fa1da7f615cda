// One attempt against the scripted HTTPS server, driven through the queue. A retryable failure
// shows as three requests (the queue's three attempts), a final one as a single request.
#include "download/jobs/jobview.h"
#include "download/wire/storageconnection.h"
#include "downloadharness.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <csignal>
#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace quarlo;
using namespace quarlo::test;

namespace {

constexpr qint64 fileSize = 1000;
// Scripted answers and expected results are cut from this one array, so a check against
// file.left(300) proves both how many bytes were kept and that they are the right ones in the
// right order.
const QByteArray file = content(fileSize);

using Script = std::function<void(DownloadHarness &)>;

// The four body bytes must not reach the temporary file: the rows that use this expect it to be
// absent or unchanged after the run.
Response status(int code)
{
    Response response;
    response.status = code;
    response.body = "nope";
    return response;
}

// A null location leaves the header out altogether, which is how the row without a location is
// made. An empty but non-null one would still send the header.
Response redirect(const QByteArray &location)
{
    Response response;
    response.status = 302;
    if (!location.isNull())
        response.headers.emplaceBack("location", location);
    return response;
}

// Appends and does not replace, so a name that is already present is sent twice. The rows about
// repeated headers depend on this. The response is taken by value, so the caller's copy stays as
// it was.
Response withHeader(Response response, const QByteArray &name, const QByteArray &value)
{
    response.headers.emplaceBack(name, value);
    return response;
}

// Every request answered alike.
Script always(std::function<Response(const Request &)> answer)
{
    // The answer is captured by value because the script is stored in the test table and runs
    // later, when the data function that built it has returned.
    return [answer](DownloadHarness &harness) { harness.server.setHandler(answer); };
}

// Serves the file honouring the request's range, but sends only `bytes` of the body per request
// and then ends the response in the given way.
Script cutShort(qsizetype bytes, Response::End end, bool declareLength)
{
    return always([=](const Request &request) {
        Response response = Response::bytes(file, request);
        // Bytes for each request, counted from the offset it asked for. With 100, the first
        // attempt gets bytes 0 to 99, the second resumes at 100 and the third at 200, so 300 bytes
        // are on disk after three attempts.
        response.chunks = {response.body.left(bytes)};
        response.contentLength = declareLength;
        // The declared length is that of the whole remaining body, not of the bytes really sent:
        // 1000 for the first request, 900 for one that resumes at 100. The client can therefore
        // see that the body was cut.
        if (declareLength)
            response.headers.emplaceBack("content-length", QByteArray::number(response.body.size()));
        response.end = end;
        return response;
    });
}

// The port is that of the harness's own server, so a redirect that was followed by mistake could
// show up in its request count. The host is pasted in as text, which lets a row pass user
// information along with it.
QByteArray localUrl(const DownloadHarness &harness, const char *host, const char *scheme = "https")
{
    return QByteArray(scheme) + "://" + host + ':' + QByteArray::number(harness.server.port()) + "/elsewhere";
}

} // namespace

// Lets the test table carry a Script in a column and QFETCH read it back. The macro specialises a
// Qt template, so it stands outside the namespaces and ahead of the first use.
Q_DECLARE_METATYPE(Script)

class TestDownloadTransfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Many rows have a twin in completes_data that differs in one detail and succeeds, for example
    // six requests ending in a file, or a 416 that names the right size. When a rule changes, look
    // at both sides of it.
    void failures_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QByteArray>("partial"); // the temporary file before the run
        QTest::addColumn<QString>("message");    // empty: a platform error, any text
        QTest::addColumn<int>("requests");       // 3 for a retryable failure
        QTest::addColumn<QByteArray>("after");   // the temporary file after the run

        // Null means that there is no temporary file, before the run in one column and after it in
        // the other. failures() asks isNull(), so an empty but non-null array would mean an
        // existing file of no bytes.
        const QByteArray none;
        // With these 100 bytes on disk the job resumes, asking for the range from offset 100, so
        // the answer has to confirm that offset.
        const QByteArray some = file.left(100);
        const QString blocked = QStringLiteral("已阻止非百度下载地址，不会转用本站中转");
        const QString badRedirect = QStringLiteral("百度下载重定向无效");
        const QString refused = QStringLiteral("百度拒绝下载，可能为临时链接、账号或网络限制；请重新提取");
        const QString unconfirmed = QStringLiteral("百度未确认续传位置，已停止以避免文件损坏");
        const QString duplicate =
            QStringLiteral("HTTP protocol error: more than one value for the header %1");
        // Starts from the correct answer to the request and lets the row change one thing in it,
        // so that the change alone accounts for the failure.
        const auto serve = [](std::function<Response(Response)> change) {
            return always(
                [change](const Request &request) { return change(Response::bytes(file, request)); });
        };
        // Sends the whole file whatever range was asked for, so the content-range value is what
        // decides the outcome. The refusal has to come before the body is written, or the
        // temporary file would not be as the row expects.
        const auto range = [](const QByteArray &value) {
            Response response;
            response.status = 206;
            response.headers.emplaceBack("content-range", value);
            response.body = file;
            return always([response](const Request &) { return response; });
        };

        // The link itself is looked up, which counts as one resolve, and is then refused before a
        // connection is made, hence no request. certificateMustNameTheHost has to install its own
        // link filter to get past this check with the same kind of address.
        QTest::newRow("link off the storage domain") << Script([](DownloadHarness &h) {
            h.link = QUrl(QString::fromLatin1(localUrl(h, "127.0.0.1")));
        }) << none << blocked << 0 << none;
        // The one request is the one answered by the redirect. A second would mean that the new
        // address had been contacted.
        QTest::newRow("redirect off the storage domain")
            << Script([](DownloadHarness &h) { h.server.enqueue(redirect(localUrl(h, "127.0.0.1"))); })
            << none << blocked << 1 << none;
        // The host is one that the five redirects in completes_data may go to, so the refusal
        // rests on the scheme alone.
        QTest::newRow("redirect to http") << Script([](DownloadHarness &h) {
            h.server.enqueue(redirect(localUrl(h, "localhost", "http")));
        }) << none << blocked << 1 << none;
        // Host and scheme would both pass; the user name before the host is what makes this
        // address unacceptable.
        QTest::newRow("redirect with user information")
            << Script([](DownloadHarness &h) { h.server.enqueue(redirect(localUrl(h, "user@localhost"))); })
            << none << blocked << 1 << none;
        QTest::newRow("redirect without location")
            << always([](const Request &) { return redirect({}); }) << none << badRedirect << 1 << none;
        // The same strict parse as the direct link: Qt's tolerant one would follow it.
        QTest::newRow("redirect to an unparseable location")
            << always([](const Request &) { return redirect("/a%zz"); }) << none << badRedirect << 1 << none;
        // The first request and five followed redirects make six requests, and the sixth answer is
        // a redirect again. The limit therefore lies at five followed, which the row with five
        // redirects in completes_data reaches without failing.
        QTest::newRow("sixth redirect")
            << always([](const Request &) { return redirect("/again"); }) << none << badRedirect << 6 << none;
        // A refusal is retried because each attempt looks up a new link, which may work where the
        // old one did not. failures() checks this by expecting three resolves next to three
        // requests.
        for (const int code : {401, 403})
            QTest::addRow("%d", code)
                << always([code](const Request &) { return status(code); }) << none << refused << 3 << none;
        for (const int code : {429, 500, 502, 503, 504}) {
            QTest::addRow("%d", code) << always([code](const Request &) { return status(code); }) << none
                                      << QStringLiteral("百度暂时繁忙（%1）").arg(code) << 3 << none;
        }
        // The same status gives two different errors. From offset 0 it is reported as it is; in
        // the next row, where the job resumes from 100 bytes, it counts as a resume position that
        // was not confirmed.
        QTest::newRow("404 at offset 0") << always([](const Request &) { return status(404); }) << none
                                         << QStringLiteral("百度返回 HTTP 404") << 1 << none;
        QTest::newRow("404 at an offset")
            << always([](const Request &) { return status(404); }) << some << unconfirmed << 1 << some;
        // A 200 carries the file from its first byte. Written after the 100 bytes on disk it would
        // put byte 0 at position 100, so the job stops and leaves the temporary file alone.
        QTest::newRow("200 at an offset") << always([](const Request &) {
            Response response;
            response.body = file;
            return response;
        }) << some << unconfirmed << 1 << some;
        // The job holds 100 bytes and so needs a range that starts at 100, but this one starts at
        // 0.
        QTest::newRow("206 from the wrong offset")
            << range("bytes 0-999/1000") << some << unconfirmed << 1 << some;
        // The total after the slash must be the size the job was created with, even when the range
        // itself is the one wanted.
        QTest::newRow("206 of another size") << range("bytes 0-999/1001") << none << unconfirmed << 1 << none;
        // The range has to reach the last byte of the file, 999 here. One that stops at 998 is
        // refused at the head instead of being completed by another request.
        QTest::newRow("206 ending early") << range("bytes 0-998/1000") << none << unconfirmed << 1 << none;
        // This row and the next two hold the parser to the exact form of the value: the unit in
        // lower case, a single space, and digits without a sign. A more lenient number parser
        // would take +0 for 0.
        QTest::newRow("206 range in upper case")
            << range("Bytes 0-999/1000") << none << unconfirmed << 1 << none;
        QTest::newRow("206 range with two spaces")
            << range("bytes  0-999/1000") << none << unconfirmed << 1 << none;
        QTest::newRow("206 range with a sign")
            << range("bytes +0-999/1000") << none << unconfirmed << 1 << none;
        // The body is right and complete, but a partial answer that does not say which part it is
        // cannot be placed in the file.
        QTest::newRow("206 without range") << serve([](Response response) {
            response.status = 206;
            return response;
        }) << none << unconfirmed << 1 << none;
        // All 1000 bytes are on disk, yet the job still asks the server, from offset 1000. A 416
        // that gives no size does not confirm that the file ends there, so the job fails and keeps
        // the complete temporary file.
        QTest::newRow("complete temporary file, 416")
            << always([](const Request &) { return status(416); }) << file << unconfirmed << 1 << file;
        QTest::newRow("complete temporary file, 416 of another size") << always([](const Request &) {
            return withHeader(status(416), "content-range", "bytes */1001");
        }) << file << unconfirmed << 1 << file;
        // The size is right, but a 416 has to give it in the form with an asterisk. A value with a
        // range in it is not taken as confirmation.
        QTest::newRow("complete temporary file, 416 with a range") << always([](const Request &) {
            return withHeader(status(416), "content-range", "bytes 1000-999/1000");
        }) << file << unconfirmed << 1 << file;
        // The server confirms the size of 1000, but only 100 bytes are on disk. A 416 completes a
        // job solely when the temporary file already has the full length.
        QTest::newRow("incomplete temporary file, 416 with the size") << always([](const Request &) {
            return withHeader(status(416), "content-range", "bytes */1000");
        }) << some << unconfirmed << 1 << some;
        // The answer holds 999 bytes where the job expects 1000. It is refused before a temporary
        // file comes into being, and is final because asking again would bring the same shorter
        // file.
        QTest::newRow("length changed") << serve([](Response response) {
            response.body.chop(1);
            return response;
        }) << none << QStringLiteral("文件长度发生变化，请重新提取")
                                        << 1 << none;
        // The body is in fact plain; the header alone is enough to refuse it. Sizes and offsets
        // count the bytes of the file itself, so an encoded body could be neither checked nor
        // resumed.
        QTest::newRow("gzip") << serve([](Response r) { return withHeader(r, "content-encoding", "gzip"); })
                              << none << QStringLiteral("下载响应编码异常") << 1 << none;
        // No length is declared, so the excess shows only by counting: 500 bytes fit, and 500 +
        // 501 = 1001 do not. The second chunk is then dropped whole instead of being trimmed,
        // which leaves 500 bytes on disk.
        QTest::newRow("one byte too many") << always([](const Request &) {
            Response response;
            response.chunks = {file.left(500), file.mid(500) + 'x'};
            // Long enough for the two chunks to arrive apart, so the first is written before the
            // second is judged, and still below the 200 ms stall limit that failures() sets.
            response.chunkInterval = 150ms;
            response.contentLength = false;
            response.end = Response::End::close;
            return response;
        }) << none << QStringLiteral("响应超过文件预期长度")
                                           << 1 << file.left(500);
        // The two values agree, and the answer is refused all the same. Faults in the HTTP framing
        // like this one are retried, unlike a well-formed answer with the wrong content, so three
        // requests are expected.
        QTest::newRow("content-length twice") << serve([](Response r) {
            return withHeader(withHeader(r, "content-length", "1000"), "content-length", "1000");
        }) << none << duplicate.arg(QStringLiteral("content-length"))
                                              << 3 << none;
        // Starts from a partial file because the answer has to carry a content-range to be
        // doubled. The value is copied from the last header, so this relies on Response::bytes
        // having put content-range there.
        QTest::newRow("content-range twice")
            << serve([](Response r) { return withHeader(r, "content-range", r.headers.constLast().second); })
            << some << duplicate.arg(QStringLiteral("content-range")) << 3 << some;
        // A single identity header is accepted in completes_data, so the repetition is what fails
        // here.
        QTest::newRow("content-encoding twice") << serve([](Response r) {
            return withHeader(withHeader(r, "content-encoding", "identity"), "content-encoding", "identity");
        }) << none << duplicate.arg(QStringLiteral("content-encoding"))
                                                << 3 << none;
        // Each value of a repeated header is kept now, so a second location is refused instead of
        // being joined into one value.
        QTest::newRow("location twice") << always([](const Request &) {
            return withHeader(redirect("/elsewhere"), "location", "/other");
        }) << none << duplicate.arg(QStringLiteral("location"))
                                        << 3 << none;
        // The filler value alone is as long as the limit, so its name and the other lines are
        // certain to take the head past it.
        QTest::newRow("head over the limit") << serve([](Response r) {
            return withHeader(r, "x-filler", QByteArray(ResponseReader::headLimit, 'a'));
        }) << none << QStringLiteral("HTTP protocol error: response head too large")
                                             << 3 << none;
        // Taken as the end of a line, the carriage return would turn the rest of the value into a
        // header of its own that declares a length of 5. The reader refuses the whole head
        // instead.
        QTest::newRow("bare CR inside a header line")
            << serve([](Response r) { return withHeader(r, "x-note", "a\rcontent-length: 5"); }) << none
            << QStringLiteral("HTTP protocol error: carriage return inside a header line") << 3 << none;
        // The chunk's size line announces the whole remaining body, 3e8 for 1000 bytes and 384 for
        // the 900 left at the second attempt, but 100 bytes follow before the connection closes.
        // What did arrive is kept each time, so three attempts leave 300 bytes.
        QTest::newRow("connection lost in a chunk") << always([](const Request &request) {
            Response response = Response::bytes(file, request);
            response.headers.emplaceBack("transfer-encoding", "chunked");
            response.contentLength = false;
            response.chunks = {QByteArray::number(response.body.size(), 16) + "\r\n" +
                               response.body.left(100)};
            response.end = Response::End::close;
            return response;
        }) << none << QStringLiteral("HTTP protocol error: connection closed in the middle of a chunk")
                                                    << 3 << file.left(300);
        // A floating-point parser would read this as 1000, the correct size; a length has to be
        // made of digits.
        QTest::newRow("content-length not a number")
            << serve([](Response r) { return withHeader(r, "content-length", "1e3"); }) << none
            << QStringLiteral("HTTP protocol error: invalid content length") << 3 << none;
        // Each of the three attempts continues from what the last one wrote.
        QTest::newRow("body ends early without a length")
            << cutShort(100, Response::End::close, false) << none << QStringLiteral("文件尚未完整传输") << 3
            << file.left(300);
        // The message is left empty because the text comes from the platform. failures() then
        // checks only that there is one.
        QTest::newRow("connection lost in a body of declared length")
            << cutShort(100, Response::End::close, true) << none << QString() << 3 << file.left(300);
        // The 0.2 s in the message is the chunkTimeout of 200 ms set in failures(), so the two
        // have to be changed together. The same holds for headTimeout and the 0.3 s of the next
        // row.
        QTest::newRow("stall in the body")
            << cutShort(100, Response::End::stall, true) << none
            << QStringLiteral("The download stalled: no data for 0.2 s") << 3 << file.left(300);
        // A held request is recorded by the server although it gets no answer, which is why three
        // of them can be counted.
        QTest::newRow("no answer") << Script([](DownloadHarness &h) { h.server.hold(true); }) << none
                                   << QStringLiteral("The download server sent no answer within 0.3 s") << 3
                                   << none;
    }

    // Runs one row: the temporary file and the script are put in place first, because the job
    // looks at the disk and the link as soon as it is started. Then the job, the requests, the
    // disk and the telemetry are checked against each other.
    void failures()
    {
        QFETCH(Script, script);
        QFETCH(QByteArray, partial);
        QFETCH(QString, message);
        QFETCH(int, requests);
        QFETCH(QByteArray, after);

        DownloadTimings timings = fastTimings();
        timings.headTimeout = 300ms;
        timings.chunkTimeout = 200ms;
        DownloadHarness harness(timings);
        if (!partial.isNull())
            harness.writePart(partial);
        script(harness);
        DownloadJob *job = harness.download(fileSize);

        QCOMPARE(job->state(), DownloadState::failed);
        QVERIFY(job->error());
        if (!message.isEmpty())
            QCOMPARE(*job->error(), message);
        QVERIFY(!job->error()->isEmpty());
        QCOMPARE(harness.server.requests().size(), requests);
        // A retry looks up a new link, while a followed redirect does not. Three requests
        // therefore go with three lookups, and the other counts in the table, 0, 1 and 6, belong
        // to a single attempt with a single lookup.
        QCOMPARE(harness.resolves, requests == 3 ? 3 : 1);
        QVERIFY(!QFileInfo::exists(harness.target()));
        // Existence is checked separately because QByteArray compares null and empty as equal, so
        // the comparison of the contents below could not tell a missing file from an empty one.
        QCOMPARE(QFileInfo::exists(harness.part()), !after.isNull());
        QCOMPARE(fileContent(harness.part()), after);
        // received() counts what the temporary file holds, transferred() only what this run added.
        // With 100 bytes on disk and a 404 they are 100 and 0; after three cut bodies from an
        // empty start both are 300.
        QCOMPARE(job->received(), after.size());
        QCOMPARE(job->transferred(), after.size() - partial.size());
        QVERIFY(!job->activeConnection());
        QCOMPARE(job->speed(), 0.0);
        // Telemetry only for a job that received body bytes, with its final state.
        const QList<QJsonObject> records = harness.reportsOf(*job);
        QCOMPARE(records.isEmpty(), job->transferred() == 0);
        if (!records.isEmpty())
            QCOMPARE(records.constLast().value(QStringLiteral("status")).toString(),
                     QStringLiteral("failed"));
    }

    // Both rows find their obstacle on the local disk, so no link may be looked up for them.
    void refusedBeforeAskingForALink_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("message");
        QTest::newRow("target exists") << true << QStringLiteral("目标文件已存在，请选择其他保存目录");
        QTest::newRow("temporary file too long")
            << false << QStringLiteral("临时文件长度异常，请更换目录重新下载");
    }

    void refusedBeforeAskingForALink()
    {
        QFETCH(bool, targetExists);
        QFETCH(QString, message);
        DownloadHarness harness;
        // The existing target becomes a copy of the 10-byte temporary file. It has to be
        // incomplete, because a target of the full 1000 bytes would be accepted as already saved.
        // The other row makes a temporary file of 1001 bytes, one more than the job expects.
        harness.writePart(targetExists ? file.left(10) : file + 'x');
        if (targetExists)
            QFile::copy(harness.part(), harness.target());
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), std::optional(message));
        QCOMPARE(harness.resolves, 0);
        QCOMPARE(harness.server.requests().size(), 0);
        QCOMPARE(fileContent(harness.part()), targetExists ? file.left(10) : file + 'x');
    }

    void savedFileAcceptedOnlyWhenWhole_data()
    {
        QTest::addColumn<QString>("kind"); // what stands under the final name
        QTest::addColumn<bool>("done");
        QTest::newRow("whole") << "whole" << true;
        QTest::newRow("shorter") << "short" << false;
        QTest::newRow("longer") << "long" << false;
        QTest::newRow("a link to a whole file") << "link" << false;
        QTest::newRow("a folder") << "folder" << false;
    }

    // What already stands under the final name is accepted as the finished download only if it is
    // a regular file of exactly the expected size. The folder has to be created by hand here,
    // since no temporary file is written that would bring it along.
    void savedFileAcceptedOnlyWhenWhole()
    {
        QFETCH(QString, kind);
        QFETCH(bool, done);
        DownloadHarness harness;
        QDir().mkpath(QFileInfo(harness.target()).absolutePath());
        const QString elsewhere = harness.dir.filePath(QStringLiteral("elsewhere.bin"));
        // The link and the folder rows get the complete content as well, so what refuses the link
        // is that it is a link and not the length of the file behind it.
        const QByteArray saved = kind == QLatin1String("short")  ? file.left(fileSize - 1)
                                 : kind == QLatin1String("long") ? file + 'x'
                                                                 : file;
        {
            // For the folder row the file object is made but not opened, so nothing is created
            // under that name. The block closes the file before the job starts, so that its bytes
            // and its time stamp are settled by then.
            QFile out(kind == QLatin1String("link") ? elsewhere : harness.target());
            if (kind != QLatin1String("folder")) {
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(saved);
            }
        }
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, harness.target()));
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(harness.target()));
        // Taken after everything is in place and compared after the run. For the link, QFileInfo
        // follows it, so this is the time of the file it points to.
        const QDateTime before = QFileInfo(harness.target()).lastModified();

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), done ? DownloadState::done : DownloadState::failed);
        QCOMPARE(job->foundSaved(), done);
        // A file that was found and one that was downloaded both end as done; the view tells them
        // apart by its text, so foundSaved() has to reach it.
        QCOMPARE(JobView::of(*job).stateText,
                 done ? QStringLiteral("已有完整文件，未重新下载") : QStringLiteral("失败"));
        if (!done)
            QCOMPARE(job->error(), std::optional(QStringLiteral("目标文件已存在，请选择其他保存目录")));
        // Nothing asked for, fetched, reported or touched either way.
        QCOMPARE(harness.resolves, 0);
        QCOMPARE(harness.server.requests().size(), 0);
        QVERIFY(harness.reports.isEmpty());
        QVERIFY(!QFileInfo::exists(harness.part()));
        QCOMPARE(QFileInfo(harness.target()).lastModified(), before);
        if (kind != QLatin1String("folder"))
            QCOMPARE(fileContent(harness.target()), saved);
    }

    void completes_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QByteArray>("partial");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("requests");

        const auto serve = [](std::function<Response(Response)> change) {
            return always(
                [change](const Request &request) { return change(Response::bytes(file, request)); });
        };
        const auto unchanged = [](Response response) { return response; };
        QTest::newRow("200 with length") << serve(unchanged) << QByteArray() << fileSize << 1;
        // Here the length is not known from the head, so the transfer is found complete by the
        // bytes counted and the end of the encoding.
        QTest::newRow("200 chunked") << serve([](Response r) {
            r.chunkedEncoding = true;
            return chunked(r, 4, 5ms);
        }) << QByteArray() << fileSize
                                     << 1;
        // The closing connection is the only mark of the end. It is accepted because all 1000
        // bytes have arrived; the same ending after too few bytes is the failure for a body that
        // ends early without a length.
        QTest::newRow("200 until the connection closes") << serve([](Response r) {
            r.contentLength = false;
            r.end = Response::End::close;
            return chunked(r, 3, 5ms);
        }) << QByteArray() << fileSize << 1;
        // The job starts from nothing and sends no range, but a 206 that covers the whole file is
        // as good as a 200.
        QTest::newRow("206 from 0") << always([](const Request &) {
            Response response;
            response.status = 206;
            response.headers.emplaceBack("content-range", "bytes 0-999/1000");
            response.body = file;
            return response;
        }) << QByteArray() << fileSize
                                    << 1;
        // Numbers are compared by value, also past the eighteen digits of a plain 64-bit guard.
        QTest::newRow("206 with zero-padded numbers") << always([](const Request &) {
            Response response;
            response.status = 206;
            response.headers.emplaceBack(
                "content-range",
                "bytes 0000000000000000000000-0000000000000000000999/00000000000000000001000");
            response.body = file;
            return response;
        }) << QByteArray() << fileSize << 1;
        QTest::newRow("identity encoding")
            << serve([](Response r) { return withHeader(r, "content-encoding", "identity"); }) << QByteArray()
            << fileSize << 1;
        // The 1024 bytes below the limit leave room for the header's name, the status line and the
        // other headers.
        QTest::newRow("head just under the limit") << serve([](Response r) {
            return withHeader(r, "x-filler", QByteArray(ResponseReader::headLimit - 1024, 'a'));
        }) << QByteArray() << fileSize << 1;
        QTest::newRow("resume") << serve(unchanged) << file.left(400) << fileSize << 1;
        // Even with nothing left to fetch, one request goes out, with a range from 1000, and the
        // file gets its final name once the server has answered.
        QTest::newRow("complete temporary file") << serve(unchanged) << file << fileSize << 1;
        // Storage servers cannot satisfy a range from the end and say so with the size they hold.
        QTest::newRow("complete temporary file, 416 confirming the size") << always([](const Request &) {
            return withHeader(status(416), "content-range", "bytes */1000");
        }) << file << fileSize << 1;
        // A size of 0 is finished without a body byte, and the target still has to be created.
        QTest::newRow("empty file") << always([](const Request &) { return Response(); }) << QByteArray()
                                    << qint64(0) << 1;
        // Absolute, relative, absolute-path, dot-segment and scheme-relative references.
        QTest::newRow("five redirects") << Script([](DownloadHarness &h) {
            const QByteArray port = QByteArray::number(h.server.port());
            h.server.setHandler([port](const Request &request) {
                if (request.path == QStringLiteral("/file"))
                    return redirect("https://localhost:" + port + "/a/r1");
                if (request.path == QStringLiteral("/a/r1"))
                    return redirect("r2");
                if (request.path == QStringLiteral("/a/r2"))
                    return redirect("/b/c/r3");
                if (request.path == QStringLiteral("/b/c/r3"))
                    return redirect("../r4?x=1");
                if (request.path == QStringLiteral("/b/r4"))
                    return redirect("//localhost:" + port + "/r5");
                return Response::bytes(file, request);
            });
        }) << file.left(10) << fileSize << 6;
    }

    void completes()
    {
        QFETCH(Script, script);
        QFETCH(QByteArray, partial);
        QFETCH(qint64, size);
        QFETCH(int, requests);

        DownloadHarness harness;
        if (!partial.isNull())
            harness.writePart(partial);
        script(harness);
        DownloadJob *job = harness.download(size);

        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(sha256(fileContent(harness.target())), sha256(file.left(size)));
        QVERIFY(!QFileInfo::exists(harness.part()));
        QCOMPARE(job->received(), size);
        QCOMPARE(job->transferred(), size - partial.size());
        // A run that had no bytes to fetch, such as one with a complete temporary file, need not
        // have entered the transferring phase, so the phase is checked only after a real transfer.
        if (job->transferred() > 0)
            QCOMPARE(job->phase(), DownloadPhase::transferring);
        QVERIFY(!job->activeConnection());
        const QList<Request> sent = harness.server.requests();
        QCOMPARE(sent.size(), requests);
        for (const Request &request : sent) { // the same headers on every hop
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.headerValues("user-agent"), QList<QByteArray>{harness.userAgent.toUtf8()});
            // Asking for identity keeps the server from compressing, so that offsets and lengths
            // count the bytes of the file.
            QCOMPARE(request.headerValues("accept-encoding"), QList<QByteArray>{"identity"});
            // A job that starts from nothing sends no range header at all; one that resumes with
            // 400 bytes on disk sends bytes=400-.
            QCOMPARE(request.header("range"),
                     partial.isEmpty() ? QByteArray() : "bytes=" + QByteArray::number(partial.size()) + '-');
        }
        // Six requests occur only in the row with five redirects. The last target shows that the
        // body came from the end of the chain.
        if (requests == 6)
            QCOMPARE(sent.constLast().target, QByteArray("/r5"));
    }

    void slowSteadyBodyOutlastsTheStallLimit()
    {
        // The limit applies to each wait for a chunk, not to the whole body.
        DownloadTimings timings = fastTimings();
        // Ten chunks 60 ms apart take over half a second in all, several times this limit, while
        // each single gap stays well below it.
        timings.chunkTimeout = 150ms;
        DownloadHarness harness(timings);
        harness.server.setHandler(
            [](const Request &request) { return chunked(Response::bytes(file, request), 10, 60ms); });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(harness.server.requests().size(), 1);
    }

    // A limit lowered to a trickle holds the running transfer back, and lifting it lets the same
    // transfer go on at once. The limiter's clock stands still, so its waits only grow: without
    // the change the download would not end.
    void limitChangeReachesARunningTransfer()
    {
        DownloadHarness harness;
        // Four mebibytes are 64 times the 64 KiB limit set below, so the transfer cannot be over
        // before the limit is lifted.
        const QByteArray large = content(4 << 20);
        harness.server.setHandler(
            [&large](const Request &request) { return Response::bytes(large, request); });
        const std::chrono::steady_clock::time_point frozen = std::chrono::steady_clock::now();
        auto limiter = std::make_shared<RateLimiter>([frozen] { return frozen; });
        harness.queue->setRateLimiter(limiter);
        harness.queue->setRateLimit(64 * 1024);
        DownloadJob *job = harness.add(large.size());
        // The first bytes have to be through before the wait, so that the limit is shown to hold
        // back a transfer that is already running.
        QTRY_VERIFY(job->transferred() > 0);
        QTest::qWait(200);
        QVERIFY2(job->transferred() < 64 * 1024, qPrintable(QString::number(job->transferred())));
        QCOMPARE(job->state(), DownloadState::downloading);
        // Zero means no limit. A transfer that is asleep in the limiter has to be woken by this
        // call, because on the frozen clock its wait would not run out.
        harness.queue->setRateLimit(0);
        QCOMPARE(harness.queue->rateLimit(), qint64(0));
        run(harness.queue->idle());
        QCOMPARE(job->error(), std::nullopt);
        QCOMPARE(job->state(), DownloadState::done);
        QCOMPARE(sha256(fileContent(harness.target())), sha256(large));
        // One request shows that the same transfer went on and was not started anew.
        QCOMPARE(harness.server.requests().size(), 1);
    }

    void stopWhileWaitingForTheLimit_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("pause") << QStringLiteral("pause");
        QTest::newRow("cancel") << QStringLiteral("cancel");
        QTest::newRow("close") << QStringLiteral("close");
    }

    // A transfer that waits a minute for the limit stops at once when it is paused, cancelled or
    // its queue closes.
    void stopWhileWaitingForTheLimit()
    {
        QFETCH(QString, how);
        DownloadHarness harness;
        const QByteArray large = content(1 << 20);
        harness.server.setHandler(
            [&large](const Request &request) { return Response::bytes(large, request); });
        const std::chrono::steady_clock::time_point frozen = std::chrono::steady_clock::now();
        auto limiter = std::make_shared<RateLimiter>([frozen] { return frozen; });
        harness.queue->setRateLimiter(limiter);
        harness.queue->setRateLimit(1000);
        // 600 times 100 bytes are 60,000, which at 1000 bytes a second is 60 seconds. The clock is
        // frozen, so the debt does not shrink while the test runs.
        for (int i = 0; i < 600; ++i) // a minute of debt before the first byte
            limiter->take(100);
        DownloadJob *job = harness.add(large.size());
        // The phase shows that the head has arrived and the job has come to the body. Without this
        // wait the stop could hit the request for the head instead of the limiter.
        QTRY_COMPARE(job->phase(), DownloadPhase::transferring);
        QTest::qWait(50);
        QCOMPARE(job->transferred(), 0);
        QElapsedTimer stopping;
        stopping.start();
        if (how == QLatin1String("pause"))
            harness.queue->pause(*job);
        else if (how == QLatin1String("cancel"))
            harness.queue->cancel(*job);
        if (how == QLatin1String("close"))
            run(harness.queue->close());
        else
            run(harness.queue->idle());
        // Ten seconds leave room for a slow machine and are still far below the minute that the
        // limiter would take.
        QVERIFY2(stopping.elapsed() < 10000, qPrintable(QString::number(stopping.elapsed())));
        // Only pause and cancel have a state to expect here; the close row is about the time
        // taken.
        QCOMPARE(job->state(), how == QLatin1String("pause")    ? DownloadState::paused
                               : how == QLatin1String("cancel") ? DownloadState::cancelled
                                                                : job->state());
    }

    void requestDestroyedWhileAwaited_data()
    {
        QTest::addColumn<bool>("inBody");
        QTest::newRow("waiting for the head") << false;
        QTest::newRow("waiting for a chunk") << true;
    }

    void requestDestroyedWhileAwaited()
    {
        QFETCH(bool, inBody);
        DownloadHarness harness;
        harness.server.setHandler(
            [](const Request &request) { return chunked(Response::bytes(file, request), 10, 50ms); });
        // Holding the answers keeps the job waiting for the head. Without the hold, chunks come 50
        // ms apart, which leaves time to catch the job between two of them.
        harness.server.hold(!inBody);
        DownloadJob *job = harness.add(fileSize);
        if (inBody)
            QTRY_VERIFY(job->received() > 0);
        else
            QTRY_COMPARE(harness.server.requests().size(), 1);
        delete job->activeConnection(); // the attempt resumes instead of waiting on a dead object
        run(harness.queue->idle());
        QCOMPARE(job->state(), DownloadState::failed);
        // The destroyed request must wake the coroutine with an error. If it did not, idle() above
        // would not return and the test would hang.
        QCOMPARE(job->error(), std::optional(QStringLiteral("Operation canceled")));
        QVERIFY(!job->activeConnection());
        // What was written before the request vanished stays and agrees with received(); in the
        // row for the head both are empty.
        QCOMPARE(fileContent(harness.part()), file.left(job->received()));
    }

    void targetAppearingMeanwhileIsKept()
    {
        DownloadHarness harness;
        harness.server.setHandler(
            [](const Request &request) { return chunked(Response::bytes(file, request), 4, 30ms); });
        // The file is planted during the transfer because one that was there from the start would
        // be refused before a link is looked up. The existence check makes this happen once,
        // however often the queue reports a change.
        harness.onChange = [&] {
            const DownloadJob *job = harness.queue->jobs().constFirst();
            if (job->phase() == DownloadPhase::transferring && !QFileInfo::exists(harness.target())) {
                QFile other(harness.target());
                QVERIFY(other.open(QIODevice::WriteOnly));
                other.write("mine");
            }
        };
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->error(), std::optional(QStringLiteral("目标文件已存在，保留临时文件")));
        QCOMPARE(harness.server.requests().size(), 1);
        QCOMPARE(fileContent(harness.target()), QByteArray("mine"));
        // The complete download is kept beside the foreign file, so that nothing has to be fetched
        // again.
        QCOMPARE(fileContent(harness.part()), file);
    }

    // Someone who can write the save folder plants a link or a pipe where the job's files go. The
    // download fails at once with a clear message, is not retried, writes nothing outside the save
    // folder and leaves the planted thing as it was.
    void plantedThingsFailClearly_data()
    {
        QTest::addColumn<QString>("planted"); // link-part, link-folder, pipe-part
        QTest::addColumn<QString>("message");
        const QString part = QStringLiteral("临时文件是链接或不是普通文件，已停止以免写到保存目录之外");
        QTest::newRow("link to a file outside as the temporary file") << QStringLiteral("link-part") << part;
        QTest::newRow("pipe as the temporary file") << QStringLiteral("pipe-part") << part;
        QTest::newRow("link to a folder outside as the job folder")
            << QStringLiteral("link-folder")
            << QStringLiteral("任务文件夹是链接或不是普通文件夹，已停止以免写到保存目录之外");
    }

    void plantedThingsFailClearly()
    {
#ifdef Q_OS_WIN
        QSKIP("links and pipes of POSIX");
#else
        QFETCH(QString, planted);
        QFETCH(QString, message);
        DownloadHarness harness;
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        QTemporaryDir outside;
        // The file outside holds the first 10 bytes of the download, just like a genuine partial
        // file. A job that followed the link would find it fit to resume and append to it.
        const QString theirs = outside.filePath(QStringLiteral("theirs"));
        {
            QFile other(theirs);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(file.left(10));
        }
        const QString folder = QFileInfo(harness.part()).absolutePath();
        // The link takes the place of the job folder, so that folder must not be created in this
        // case. In the others it has to exist before something can be planted in it.
        if (planted == QStringLiteral("link-folder")) {
            QVERIFY(QFile::link(outside.path(), folder));
        } else {
            QVERIFY(QDir().mkpath(folder));
            if (planted == QStringLiteral("link-part"))
                QVERIFY(QFile::link(theirs, harness.part()));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(harness.part()).constData(), 0666), 0);
        }
        // The listing catches a new file written through the linked folder, which the check of the
        // one known file would miss.
        const QStringList outsideBefore =
            QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), std::optional(message));
        QCOMPARE(harness.resolves, 0); // refused before anything is asked, and not retried
        QCOMPARE(harness.server.requests().size(), 0);
        QCOMPARE(fileContent(theirs), file.left(10));
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), outsideBefore);
        // The planted thing has to survive as it was: a link is still a link, and the pipe is
        // neither a link nor a regular file, so it was not replaced by a new temporary file.
        const QFileInfo left(planted == QStringLiteral("link-folder") ? folder : harness.part());
        QVERIFY(planted == QStringLiteral("pipe-part") ? !left.isSymLink() && !left.isFile()
                                                       : left.isSymLink());
#endif
    }

    void writeErrorFailsWithTheSystemsText()
    {
#ifndef Q_OS_LINUX
        QSKIP("needs a file size limit");
#else
        // The process may not grow a file past 100 bytes: the write fails with EFBIG.
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write return EFBIG, which is the error under test.
        const auto signal = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard one stays, so the old value can be set again
        // without special rights.
        rlimit limited = before;
        limited.rlim_cur = 100;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // The limit and the signal apply to the whole process, so they are put back even when a
        // failed check returns early; the tests that follow write larger files.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, signal);
        });
        DownloadHarness harness;
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QCOMPARE(job->error(), std::optional(qt_error_string(EFBIG)));
        QCOMPARE(harness.server.requests().size(), 1); // not retried
        QCOMPARE(job->received(), 100);                // what the file holds
        QCOMPARE(fileContent(harness.part()), file.left(100));
        QVERIFY(!QFileInfo::exists(harness.target()));
#endif
    }

    void untrustedServerIsRefused()
    {
        // The server would answer correctly, so the harness's second argument, false, is what
        // makes the difference from a download that succeeds.
        DownloadHarness harness(fastTimings(), false);
        harness.server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QVERIFY(job->error() && !job->error()->isEmpty());
        QCOMPARE(harness.server.requests().size(), 0); // nothing sent to it
        QCOMPARE(harness.resolves, 1);                 // a TLS failure is not retried
        QVERIFY(!QFileInfo::exists(harness.part()));
    }

    // The certificate must name the host of the link: the test certificate names localhost,
    // 127.0.0.1 and ::1, and not 127.0.0.2, another loopback address.
    void certificateMustNameTheHost_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("address it names") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("address it does not name") << QStringLiteral("127.0.0.2") << false;
    }

    void certificateMustNameTheHost()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        TestServer server;
        if (!server.listen(QHostAddress(address)))
            QSKIP("this machine has no such loopback address");
        server.setHandler([](const Request &request) { return Response::bytes(file, request); });
        DownloadHarness harness;
        harness.link = server.url(QStringLiteral("/file"));
        // By default a link to a bare address is refused before connecting, so the filter is
        // opened for exactly this address and the certificate check is what decides.
        harness.queue->setLinkFilter([address](const QUrl &url) { return url.host() == address; });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), accepted ? DownloadState::done : DownloadState::failed);
        QCOMPARE(server.requests().size(), accepted ? 1 : 0); // nothing sent to the wrong host
        QCOMPARE(harness.resolves, 1);                        // a TLS failure is not retried
        QCOMPARE(QFileInfo::exists(harness.target()), accepted);
        QVERIFY(!QFileInfo::exists(harness.part()));
    }

    // A connection that fails while it is being set up (the limited broadcast address is refused
    // by connect() itself, before it returns) ends the attempt with the platform's error instead
    // of waiting for the connection time-out.
    void connectionFailingAtOnceIsNotWaitedFor()
    {
        DownloadTimings timings = fastTimings();
        timings.openTimeout = 3s;
        DownloadHarness harness(timings);
        harness.link = QUrl(QStringLiteral("https://255.255.255.255/file"));
        // The filter has to let the address through, or the link would be refused before a
        // connection is tried.
        harness.queue->setLinkFilter([](const QUrl &) { return true; });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->state(), DownloadState::failed);
        QVERIFY(job->error() && !job->error()->isEmpty());
        // The platform's wording varies, so the test only rules out the time-out's own message.
        QVERIFY2(!job->error()->startsWith(QStringLiteral("Connecting to the download server timed out")),
                 qPrintable(*job->error()));
        QVERIFY(!QFileInfo::exists(harness.part()));
    }

    void connectingTimesOut()
    {
        // Accepts TCP connections but never answers the TLS handshake.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> accepted;
        // Taking the sockets off the server's queue gives the number of connections made. They
        // stay open and silent, so each attempt has to end by its time-out.
        connect(&silent, &QTcpServer::newConnection, this,
                [&] { accepted << silent.nextPendingConnection(); });
        DownloadTimings timings = fastTimings();
        timings.openTimeout = 200ms;
        DownloadHarness harness(timings);
        harness.link = QUrl(QStringLiteral("https://127.0.0.1:%1/file").arg(silent.serverPort()));
        harness.queue->setLinkFilter(
            [](const QUrl &url) { return url.host() == QStringLiteral("127.0.0.1"); });
        DownloadJob *job = harness.download(fileSize);
        QCOMPARE(job->error(),
                 std::optional(QStringLiteral("Connecting to the download server timed out after 0.2 s")));
        // One connection for each of the three attempts: a time-out while connecting is retried,
        // unlike a certificate that is refused.
        QCOMPARE(accepted.size(), 3);
    }
};

// Gives the tests a QCoreApplication, so timers and sockets have an event loop and no display is
// needed.
QTEST_GUILESS_MAIN(TestDownloadTransfer)
#include "test_download_transfer.moc"
