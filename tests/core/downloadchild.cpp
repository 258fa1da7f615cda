// A stand-in for the program that downloads one file with the engine, headless, and exits when
// the job has ended: 0 when the file is complete, 1 otherwise. The crash-safety test kills it.
//   quarlo_downloadchild URL SIZE TARGET [HOLD] [rare-flush] [split]   (the temporary file is TARGET.part)
// HOLD stops the process for good at a step, after printing "held" on its standard output:
// "flush" when the complete temporary file is about to be flushed to the device, "rename" once
// that flush is done and before the file is renamed, "record" when the record kept with the
// temporary file is about to take its second piece. "rare-flush" flushes the growing file only
// every GiB, so that what a restart keeps comes from the pieces' checksums. "split" fetches the
// file over four connections.
#include "download/jobs/downloadqueue.h"
#include "testsettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace quarlo;
using namespace std::chrono_literals;

namespace {

enum class Hold { none, flush, rename, record };
std::atomic<Hold> hold{Hold::none};
QByteArray partPath;
qint64 fileSize = 0;

// The temporary file once the whole body is in it: what the completion flushes.
bool isCompletePartFile(int descriptor)
{
    struct stat opened {
    };
    struct stat part {
    };
    return ::fstat(descriptor, &opened) == 0 && ::stat(partPath.constData(), &part) == 0 &&
           opened.st_dev == part.st_dev && opened.st_ino == part.st_ino && opened.st_size == fileSize;
}

[[noreturn]] void holdHere()
{
    static const char held[] = "held\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, held, sizeof held - 1);
    for (;;)
        ::pause();
}

// The engine's flushes of the temporary file pass through here: the seam that holds the process at
// the step the test wants to kill it in, whichever thread flushes.
int flushToDevice(int descriptor, long call)
{
    const bool part = hold != Hold::none && isCompletePartFile(descriptor);
    if (part && hold == Hold::flush)
        holdHere();
    const int result = int(::syscall(call, descriptor));
    if (part && hold == Hold::rename && result == 0)
        holdHere();
    return result;
}

bool rareFlush = false;
bool split = false;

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
    timings.flush = {2 * 1024 * 1024, 100ms}; // so that a kill lands after some flushes
    if (rareFlush)
        timings.flush = {qint64(1) << 30, 1h};
    DownloadQueue queue([url](const QString &, const QString &, StopSignal *) { return linkTo(url); }, [] {},
                        [](const QJsonObject &) {}, settings, timings);
    if (split) {
        queue.setSplitThreshold(0);
        queue.setConnections(4);
    }
    DownloadJob *job = queue.add(std::make_unique<DownloadJob>(QStringLiteral("1"), QStringLiteral("1"),
                                                               QStringLiteral("file.bin"), size,
                                                               target + QStringLiteral(".part"), target));
    co_await queue.idle();
    const bool done = job->state() == DownloadState::done;
    if (!done)
        std::fprintf(stderr, "download ended unfinished: %s\n", qPrintable(job->error().value_or(QString())));
    co_await queue.close();
    co_return done ? 0 : 1;
}

} // namespace

// The process's own definitions replace the C library's for every caller in it.
extern "C" int fsync(int descriptor)
{
    return flushToDevice(descriptor, SYS_fsync);
}

extern "C" int fdatasync(int descriptor)
{
    return flushToDevice(descriptor, SYS_fdatasync);
}

// The record of the temporary file is stored through here; a record of two pieces takes its
// fixed part and two entries.
extern "C" int fsetxattr(int descriptor, const char *name, const void *value, size_t size, int flags)
{
    constexpr size_t twoPieces = 4 + 8 + 4 + 2 * (4 + 8) + 8;
    if (hold == Hold::record && std::strcmp(name, "user.quarlo.durable") == 0 && size == twoPieces)
        holdHere();
    return int(::syscall(SYS_fsetxattr, descriptor, name, value, size, flags));
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4 || arguments.size() > 7)
        return 2;
    const QUrl url(arguments.at(1));
    const qint64 size = arguments.at(2).toLongLong();
    fileSize = size;
    const QString target = arguments.at(3);
    partPath = QFile::encodeName(target + QStringLiteral(".part"));
    for (const QString &option : arguments.mid(4)) {
        if (option == QLatin1String("rare-flush"))
            rareFlush = true;
        else if (option == QLatin1String("split"))
            split = true;
        else if (option == QLatin1String("flush"))
            hold = Hold::flush;
        else if (option == QLatin1String("rename"))
            hold = Hold::rename;
        else if (option == QLatin1String("record"))
            hold = Hold::record;
        else
            return 2;
    }

    int code = 1;
    auto task = [&]() -> QCoro::Task<> {
        code = co_await download(url, size, target);
        QCoreApplication::exit(code);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    return code;
}
