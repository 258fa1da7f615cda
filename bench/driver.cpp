// Downloads the given HTTPS addresses at once with the download engine, each into --out, and
// exits when every job has ended: 0 when all are complete, 1 otherwise. The screen's job list
// model follows the queue, and every row it redraws is read role by role as a view would, so
// that the cost of the list is part of the figures. --report writes the longest event-loop stall
// and the 99th percentile of the event loop's lateness, the 99th percentile of its own work between
// two ticks, the number of ticks, the three worst latenesses and works, and the most threads.
// --size gives every file's size, as the program has it from the share's list; without it each
// size is asked for with a HEAD request first. --ticks writes every tick of the lateness timer:
// ms since the start, its lateness and the loop's own work before it.
// --loop-bodies sets the size up to which bodies are read on the event loop (the program's default
// otherwise). --limit-rate caps all the downloads together, in bytes per second (default none).
// --connections sets how many connections a large file is fetched over at once, 1 (the default)
// to 8, as the queue takes it: a file below the queue's split threshold takes one whatever it is.
//   bench_driver --ca ca.pem --out DIR [--report FILE] [--ticks FILE] [--size BYTES]
//                [--loop-bodies BYTES] [--limit-rate BYTES] [--connections N] URL...
#include "async/anysignal.h"
#include "download/disk/safefilename.h"
#include "download/jobs/downloadqueue.h"
#include "main/joblistmodel.h"
#include "settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace quarlo;

namespace {

// The expected size of each file, asked of the server with a HEAD request as the service would
// have told it.
QCoro::Task<qint64> remoteSize(QNetworkAccessManager &manager, const QUrl &url, const QSslConfiguration &tls)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    // Deleted later: this coroutine resumes inside the reply's finished(), where Qt forbids
    // deleting it.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        manager.head(request), [](QNetworkReply *done) { done->deleteLater(); });
    if (!reply->isFinished()) {
        AnySignal finished;
        finished.on(reply.get(), &QNetworkReply::finished);
        co_await finished;
    }
    co_return reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
}

// How late each tick of a 5 ms timer comes: how long the event loop was blocked. Keeps every
// lateness, for the longest, the three worst and the 99th percentile; beside it, the processor
// time the loop's thread used between two ticks (its own work, CLOCK_THREAD_CPUTIME_ID), which no
// other program on the machine can add to. With about a hundred ticks in a run, the 99th
// percentile is the second or third worst tick: the worst three are reported with it. Also notes
// the process's most threads at a tick (/proc/self/status).
class StallWatch
{
public:
    StallWatch()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            m_late.push_back(std::max<qint64>(now - m_last - period * 1000000, 0));
            m_work.push_back(cpu - m_lastCpu);
            m_at.push_back(now);
            m_last = now;
            m_lastCpu = cpu;
            m_threads = std::max(m_threads, threadCount());
        });
        m_timer.start(period);
    }
    double longestMs() const
    {
        return m_late.empty() ? 0.0 : double(*std::max_element(m_late.cbegin(), m_late.cend())) / 1e6;
    }
    double percentileMs(double fraction) const { return percentile(m_late, fraction); }
    double workPercentileMs(double fraction) const { return percentile(m_work, fraction); }
    std::size_t tickCount() const { return m_late.size(); }
    int mostThreads() const { return m_threads; }
    // The three largest values, largest first, in ms: "a,b,c".
    static QByteArray worstThree(std::vector<qint64> values)
    {
        std::sort(values.begin(), values.end(), std::greater<>());
        QByteArray text;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, values.size()); ++i)
            text += (i ? "," : "") + QByteArray::number(double(values[i]) / 1e6, 'f', 1);
        return text.isEmpty() ? QByteArray("0") : text;
    }
    QByteArray worstLateness() const { return worstThree(m_late); }
    QByteArray worstWork() const { return worstThree(m_work); }
    // Every tick: ms since the start, its lateness and the loop's own work before it, in ms.
    QByteArray ticks() const
    {
        QByteArray text;
        for (std::size_t i = 0; i < m_late.size(); ++i)
            text += QByteArray::number(double(m_at[i]) / 1e6, 'f', 1) + ' ' +
                    QByteArray::number(double(m_late[i]) / 1e6, 'f', 2) + ' ' +
                    QByteArray::number(double(m_work[i]) / 1e6, 'f', 2) + '\n';
        return text;
    }

private:
    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    static int threadCount()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = status.readAll();
        const qsizetype at = text.indexOf("\nThreads:");
        return at < 0 ? 0 : text.mid(at + 9, text.indexOf('\n', at + 1) - at - 9).trimmed().toInt();
    }
    static double percentile(const std::vector<qint64> &values, double fraction)
    {
        if (values.empty())
            return 0.0;
        std::vector<qint64> sorted = values;
        const auto at = sorted.begin() + qsizetype(fraction * double(sorted.size() - 1));
        std::nth_element(sorted.begin(), at, sorted.end());
        return double(*at) / 1e6;
    }

    static constexpr int period = 5;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = threadCpuNs();
    std::vector<qint64> m_late;
    std::vector<qint64> m_work;
    std::vector<qint64> m_at;
    int m_threads = 0;
};

// What a list view does with the model's signals: it reads the roles that changed (every role
// when none are named) of each row it redraws.
void drawRows(const JobListModel &model, int first, int last, QList<int> roles = {})
{
    if (roles.isEmpty())
        roles = model.roleNames().keys();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model.index(row);
        for (const int role : roles)
            model.data(index, role);
    }
}

QCoro::Task<int> run(QStringList urls, QString out, NetworkSettings settings, qint64 knownSize,
                     qint64 loopBodyLimit, qint64 rateLimit, int connections)
{
    QNetworkAccessManager manager;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(settings.extraCaCertificates);
    JobListModel model;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                     [&model](const QModelIndex &, int first, int last) { drawRows(model, first, last); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [&model](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                         drawRows(model, from.row(), to.row(), roles);
                     });
    DownloadQueue queue(
        [](const QString &tid, const QString &, StopSignal *) -> QCoro::Task<DirectLink> {
            co_return DirectLink{QUrl(tid), QStringLiteral("quarlo-bench")};
        },
        {}, [](const QJsonObject &) {}, settings);
    queue.setLoopBodyLimit(loopBodyLimit);
    queue.setRateLimit(rateLimit);
    queue.setConnections(connections);
    queue.setJobListener(
        [&model](const DownloadJob &job, JobChange change) { model.jobChanged(job, change); });
    model.setQueue(&queue);
    for (const QString &text : urls) {
        const QUrl url(text);
        // The program knows each size from the share's file list; only where none is given is the
        // server asked (a request the engine itself never makes, outside the figures' purpose).
        const qint64 size = knownSize >= 0 ? knownSize : co_await remoteSize(manager, url, tls);
        const QString name = localFileName(QFileInfo(url.path()).fileName());
        const QString target = QDir(out).filePath(name);
        queue.add(std::make_unique<DownloadJob>(url.toString(), QStringLiteral("1"), name, size,
                                                target + QStringLiteral(".part"), target));
    }
    co_await queue.idle();
    int failed = 0;
    for (const DownloadJob *job : queue.jobs()) {
        if (job->state() != DownloadState::done) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(job->name),
                         qPrintable(job->error().value_or(QString())));
            ++failed;
        }
    }
    co_await queue.close();
    model.setQueue(nullptr);
    co_return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("ca"), QStringLiteral("PEM root to trust"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("folder for the files"), QStringLiteral("dir")});
    parser.addOption({QStringLiteral("report"), QStringLiteral("file for the longest event-loop stall"),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("size"), QStringLiteral("size of every file (else asked with HEAD)"),
                      QStringLiteral("bytes")});
    parser.addOption({QStringLiteral("loop-bodies"),
                      QStringLiteral("bodies of at most this many bytes are read on the event loop"),
                      QStringLiteral("bytes")});
    parser.addOption({QStringLiteral("limit-rate"),
                      QStringLiteral("bytes per second for all the downloads together (default none)"),
                      QStringLiteral("bytes")});
    parser.addOption({QStringLiteral("connections"),
                      QStringLiteral("connections per large file, 1 to 8 (default 1)"), QStringLiteral("n")});
    parser.addOption({QStringLiteral("ticks"), QStringLiteral("file for every tick of the lateness timer"),
                      QStringLiteral("file")});
    parser.addPositionalArgument(QStringLiteral("urls"), QStringLiteral("HTTPS addresses to download"));
    parser.process(application);
    const QStringList urls = parser.positionalArguments();
    if (urls.isEmpty() || !parser.isSet(QStringLiteral("out")))
        parser.showHelp(2);
    // A figure taken at another count than the one asked for would be mislabelled: refuse it
    // rather than let the queue take the nearest bound.
    bool countRead = true;
    const int connections = parser.isSet(QStringLiteral("connections"))
                                ? parser.value(QStringLiteral("connections")).toInt(&countRead)
                                : 1;
    if (!countRead || connections < 1 || connections > DownloadQueue::maxConnections) {
        std::fprintf(stderr, "--connections takes 1 to %d\n", DownloadQueue::maxConnections);
        return 2;
    }

    NetworkSettings settings;
    const QUrl first(urls.first());
    settings.storageDomain = first.host();
    settings.storagePort = first.port(443);
    QFile ca(parser.value(QStringLiteral("ca")));
    if (ca.open(QIODevice::ReadOnly))
        settings.extraCaCertificates = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);

    int code = 1;
    StallWatch watch;
    auto task = [&]() -> QCoro::Task<> {
        const qint64 size =
            parser.isSet(QStringLiteral("size")) ? parser.value(QStringLiteral("size")).toLongLong() : -1;
        const qint64 loopBodies = parser.isSet(QStringLiteral("loop-bodies"))
                                      ? parser.value(QStringLiteral("loop-bodies")).toLongLong()
                                      : DownloadQueue::defaultLoopBodyLimit;
        const qint64 rate = parser.value(QStringLiteral("limit-rate")).toLongLong();
        code = co_await run(urls, parser.value(QStringLiteral("out")), settings, size, loopBodies, rate,
                            connections);
        QCoreApplication::exit(code);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    if (parser.isSet(QStringLiteral("report"))) {
        QFile report(parser.value(QStringLiteral("report")));
        if (report.open(QIODevice::WriteOnly | QIODevice::Truncate))
            // The first three figures as before, so that older readers of the report still read it.
            report.write("stall_ms " + QByteArray::number(watch.longestMs(), 'f', 1) + ' ' +
                         QByteArray::number(watch.percentileMs(0.99), 'f', 1) + ' ' +
                         QByteArray::number(watch.workPercentileMs(0.99), 'f', 1) + ' ' +
                         QByteArray::number(qulonglong(watch.tickCount())) + ' ' + watch.worstLateness() +
                         ' ' + watch.worstWork() + ' ' + QByteArray::number(watch.mostThreads()) + '\n');
    }
    if (parser.isSet(QStringLiteral("ticks"))) {
        QFile ticks(parser.value(QStringLiteral("ticks")));
        if (ticks.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ticks.write(watch.ticks());
    }
    return code;
}
