// What the window's download list does per progress tick: 200 files download at once from a
// local HTTPS server, the screen's job list model follows the queue, and a reader plays the list
// view: on each announcement it reads the announced roles (every role when none are named) of
// every announced row. Counted while every file is receiving (from the moment all 200 rows show
// bytes until the first file ends), per progress tick (a speed update of one job):
//   announcements, rows announced, cells read (row x role, each of which the model answers),
//   and the CPU time of the model's own turns (its coalesced update with the view's reads that
//   it causes) per tick.
// It builds against the model before and after per-job announcements, so that both can be run
// on the same machine: bench_joblist [files] [KiB per file]
#include "download/jobs/downloadqueue.h"
#include "main/joblistmodel.h"
#include "testserver.h"
#include "testsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>

using namespace quarlo;
using namespace quarlo::test;

namespace {

struct Counts {
    bool counting = false;
    qint64 ticks = 0;
    qint64 announcements = 0;
    qint64 rows = 0;
    qint64 cells = 0;
};

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The model's updates run as calls queued to it: their CPU time, with the reads that the view
// makes within them, is summed here.
class TimedModel : public JobListModel
{
public:
    bool counting = false;
    double seconds = 0;

    bool event(QEvent *event) override
    {
        if (!counting || event->type() != QEvent::MetaCall)
            return JobListModel::event(event);
        const double start = threadCpuSeconds();
        const bool handled = JobListModel::event(event);
        seconds += threadCpuSeconds() - start;
        return handled;
    }
};

// The model is fed by per-job events where it takes them, and by the change notification where
// it only knows that something changed.
template <typename Model, typename Queue> void follow(Model &model, Queue &queue)
{
    if constexpr (requires(Queue & q) { q.setJobListener(nullptr); }) {
        queue.setJobListener([&model](const auto &job, auto change) { model.jobChanged(job, change); });
    }
}

template <typename Model> void changed(Model &model)
{
    if constexpr (requires(Model & m) { m.refresh(); })
        model.refresh();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 200;
    const qsizetype size = (argc > 2 ? std::atoi(argv[2]) : 256) * 1024;
    const QByteArray content(size, 'x');
    constexpr int pieces = 64;
    constexpr std::chrono::milliseconds interval{60};

    TestServer server;
    if (!server.listen())
        return 2;
    server.setHandler([&](const Request &request) {
        Response response = Response::bytes(content, request);
        const qsizetype piece = (response.body.size() + pieces - 1) / pieces;
        for (qsizetype at = 0; at < response.body.size(); at += piece)
            response.chunks << response.body.mid(at, piece);
        response.chunkInterval = interval;
        return response;
    });
    QTemporaryDir dir;
    Counts counts;
    TimedModel model;
    const QList<int> allRoles = model.roleNames().keys();
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                         if (!counts.counting)
                             return;
                         const QList<int> &read = roles.isEmpty() ? allRoles : roles;
                         ++counts.announcements;
                         for (int row = from.row(); row <= to.row(); ++row) {
                             ++counts.rows;
                             for (const int role : read) {
                                 model.data(model.index(row), role);
                                 ++counts.cells;
                             }
                         }
                     });
    const QUrl link = server.url(QStringLiteral("/file"));
    DownloadQueue queue(
        [link](const QString &, const QString &, StopSignal *) -> QCoro::Task<DirectLink> {
            co_return DirectLink{link, QStringLiteral("quarlo-bench")};
        },
        [&] {
            if (counts.counting)
                ++counts.ticks;
            changed(model);
        },
        [](const QJsonObject &) {},
        localSettings(QUrl(QStringLiteral("https://localhost:1/")), server.port()));
    follow(model, queue);
    model.setQueue(&queue);
    for (int i = 0; i < files; ++i) {
        const QString target = dir.filePath(QStringLiteral("f%1").arg(i));
        queue.add(std::make_unique<DownloadJob>(QStringLiteral("t"), QString::number(i), QStringLiteral("f"),
                                                size, target + QStringLiteral(".part"), target));
    }

    // Counting runs while every row shows bytes received and none is done.
    bool counted = false;
    QElapsedTimer clock;
    QTimer watch;
    watch.start(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        int receiving = 0;
        bool anyDone = false;
        for (int row = 0; row < model.rowCount(); ++row) {
            const double progress = model.data(model.index(row), JobListModel::ProgressRole).toDouble();
            receiving += progress > 0 ? 1 : 0;
            anyDone = anyDone || progress >= 1.0;
        }
        if (!counts.counting && !counted && receiving == files && !anyDone) {
            counts.counting = model.counting = true;
            clock.start();
        } else if (counts.counting && anyDone) {
            counts.counting = model.counting = false;
            counted = true;
        }
    });
    bool ended = false;
    auto waitForEnd = [&]() -> QCoro::Task<> {
        co_await queue.idle();
        co_await queue.close();
        ended = true;
        QCoreApplication::quit();
    };
    waitForEnd();
    if (!ended)
        QCoreApplication::exec();
    if (counts.ticks == 0) {
        std::fprintf(stderr, "no progress tick was counted\n");
        return 1;
    }
    const double ticks = double(counts.ticks);
    std::printf("rows %d, window %.1f s, progress ticks %lld\n", files, double(clock.elapsed()) / 1000.0,
                counts.ticks);
    std::printf("per tick: announcements %.2f, rows announced %.2f, cells read %.1f, model CPU %.1f us\n",
                double(counts.announcements) / ticks, double(counts.rows) / ticks,
                double(counts.cells) / ticks, model.seconds * 1e6 / ticks);
    return 0;
}
