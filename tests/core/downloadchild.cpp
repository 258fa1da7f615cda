// A stand-in for the program that downloads one file with the engine, headless, and exits when
// the job has ended: 0 when the file is complete, 1 otherwise. The crash-safety test kills it.
//   quarlo_downloadchild URL SIZE TARGET     (the temporary file is TARGET.part)
#include "download/downloadqueue.h"
#include "testsettings.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

using namespace quarlo;
using namespace std::chrono_literals;

namespace {

QCoro::Task<DirectLink> linkTo(QUrl url)
{
    co_return DirectLink{std::move(url), QStringLiteral("quarlo-test")};
}

QCoro::Task<int> download(QUrl url, qint64 size, QString target)
{
    const NetworkSettings settings =
        test::localSettings(QUrl(QStringLiteral("https://localhost:1/")), url.port());
    DownloadTimings timings;
    timings.retryDelayUnit = 10ms;
    timings.samplePeriod = 1h;
    DownloadQueue queue([url](const QString &, const QString &, StopSignal *) { return linkTo(url); }, [] {},
                        [](const QJsonObject &) {}, settings, timings);
    DownloadJob *job = queue.add(std::make_unique<DownloadJob>(QStringLiteral("1"), QStringLiteral("1"),
                                                               QStringLiteral("file.bin"), size,
                                                               target + QStringLiteral(".part"), target));
    co_await queue.idle();
    const bool done = job->state == DownloadState::done;
    if (!done)
        std::fprintf(stderr, "download ended unfinished: %s\n", qPrintable(job->error.value_or(QString())));
    co_await queue.close();
    co_return done ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4)
        return 2;
    const QUrl url(arguments.at(1));
    const qint64 size = arguments.at(2).toLongLong();
    const QString target = arguments.at(3);

    int code = 1;
    auto task = [&]() -> QCoro::Task<> {
        code = co_await download(url, size, target);
        QCoreApplication::exit(code);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    return code;
}
