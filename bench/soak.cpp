// A bounded soak run of the download engine: rounds of downloading many files at once through a
// storage server that fails connections at random (FaultyServer), while the queue is paused,
// resumed, cancelled and closed at random moments. Jobs that fail after the queue's retries are
// resumed until they are done; a cancelled job is added again; after a close a new queue adds
// every unfinished job again, which resumes from its .part file.
//
// Checked, and printed at the end:
// - every finished file is byte for byte its source, and nothing else is left in its folder;
// - no .part file is ever longer than its file, and its durable-length record never longer than
//   the .part (sampled while the round runs and after every close);
// - after each round, with the queue gone: the heap in use and the resident memory within a
//   tolerance of their level after the first round (which sets up what lives as long as the
//   process: TLS, Qt's caches), the open file descriptors and the threads not above it; and at the
//   end, once Qt's pooled threads (host lookups) have expired, descriptors and threads exactly
//   at their level before the first round;
// - the event loop's 99th percentile of lateness (of a 5 ms timer) stays within the limit, for
//   the bodies read on threads and for those read on the loop;
// - every few rounds (--kill-every) the round's downloads first run in a child process of this
//   program with the engine's own flush policy, killed with SIGKILL at a random moment, twice:
//   after each kill every .part is a prefix of its source, and resumes at most one checksummed
//   piece back from its length (the bytes fetched again per kill are printed);
// - with --connections N, files of 2 MiB and more are fetched over that many connections at once
//   (their ranges asked for as closed ranges, which the server answers and fails like any other):
//   after each kill every run of bytes its record proves is its source's at that offset, and
//   each run resumes at most one piece back from what was written after it.
//
//   soak_driver --work DIR [--minutes M] [--seed S] [--files N] [--fault-probability P]
//               [--loop-every K] [--rss-tolerance MiB] [--heap-tolerance MiB] [--arenas N]
//               [--lateness-limit MS] [--kill-every K] [--connections N]
//   soak_driver --child PORT --work ROUND-DIR --seed S --files N [--connections N]
//                                                                  (a killed run's downloads)
//
// glibc gives each thread that allocates an arena of its own (up to eight per core), and memory
// freed in an arena that stays fragmented is kept resident, whatever malloc_trim() does: the
// resident memory would then measure the allocator's fragmentation, not what the process holds.
// So the run uses one arena unless --arenas says otherwise. The storage server's threads run at
// nice 19: it stands for a remote machine, and must not take the processor from the event loop
// it is measured on.
// Exit status 0 when every check held, 1 when one failed, 2 for bad arguments. The seed is
// printed first: the same seed gives the same files, the same faults in the order connections
// arrive and the same sequence of choices; the timing of a run differs, so a replay takes the
// same path only approximately.
#include "async/anysignal.h"
#include "async/workthread.h"
#include "download/disk/partfile.h"
#include "download/jobs/downloadqueue.h"
#include "faultyserver.h"
#include "testsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUARLO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLO_SOAK_ASAN 1
#endif
#endif
#ifdef QUARLO_SOAK_ASAN
extern "C" void __sanitizer_purge_allocator();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
constexpr bool asanBuild = true;
#else
constexpr bool asanBuild = false;
#endif

using namespace quarlo;
using namespace quarlo::test;
using namespace std::chrono_literals;
using Fault = FaultyServer::Fault;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

struct Options {
    double minutes = 20;
    quint64 seed = 0;
    int files = 48;
    double faultProbability = 0.25;
    int loopEvery = 3; // every k-th round reads its bodies on the event loop; 0: never
    double rssToleranceMiB = 16;
    double heapToleranceMiB = 4;
    int arenas = 1; // glibc's malloc arenas; 0: its default (eight per core)
    double latenessLimitMs = 16;
    int killEvery = 2; // every k-th round starts with killed runs in a child process; 0: never
    int connections = 1;
    QString work;
};

struct Source {
    QString name;
    QByteArray bytes;
};

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await AnySignal().on(&timer, &QTimer::timeout);
}

// The files of a run over several connections split from 2 MiB on, so that most of the sources do.
void splitLikeTheRun(DownloadQueue &queue, int connections)
{
    queue.setConnections(connections);
    if (connections > 1)
        queue.setSplitThreshold(2 * MiB);
}

// Plain coroutine: its frame must not refer to a closure that the queue owns.
QCoro::Task<DirectLink> linkTo(QUrl url)
{
    co_return DirectLink{std::move(url), QStringLiteral("netdisk;P2SP;3.0.0.8")};
}

// Lateness of a 5 ms timer in steps of 0.1 ms up to 1 s, the rest in one bucket: a histogram
// of fixed size, so that the watch itself does not grow the memory it helps to check.
class Histogram
{
public:
    void add(qint64 nanoseconds)
    {
        const qint64 step = nanoseconds / 100000;
        ++m_buckets[size_t(std::min<qint64>(step, qint64(m_buckets.size()) - 1))];
        ++m_count;
        m_longest = std::max(m_longest, nanoseconds);
    }
    void add(const Histogram &other)
    {
        for (size_t i = 0; i < m_buckets.size(); ++i)
            m_buckets[i] += other.m_buckets[i];
        m_count += other.m_count;
        m_longest = std::max(m_longest, other.m_longest);
    }
    double percentileMs(double fraction) const
    {
        if (m_count == 0)
            return 0;
        const quint64 rank = quint64(fraction * double(m_count - 1));
        quint64 seen = 0;
        for (size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            if (seen > rank)
                return i + 1 == m_buckets.size() ? longestMs() : double(i + 1) / 10.0; // upper edge
        }
        return longestMs();
    }
    double longestMs() const { return double(m_longest) / 1e6; }
    quint64 count() const { return m_count; }

private:
    std::array<quint64, 10001> m_buckets{};
    quint64 m_count = 0;
    qint64 m_longest = 0;
};

qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The figures of a round: how late each tick of a 5 ms timer on the event loop came (what the
// limit is about); how much processor time the loop's thread spent between two ticks (its own
// work, whatever else runs on the machine); and, for comparison, how late a thread of its own
// that does nothing but sleep 5 ms wakes up (what the machine's load alone costs).
struct Lateness {
    Histogram late;
    Histogram busy;
    Histogram control;
};

class LatenessWatch
{
public:
    LatenessWatch()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            m_round.late.add(std::max<qint64>(now - m_last - period * 1000000, 0));
            m_round.busy.add(cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
        });
        m_control = std::thread([this] {
            while (!m_quit.load()) {
                const qint64 before = m_clock.nsecsElapsed();
                std::this_thread::sleep_for(std::chrono::milliseconds(period));
                const qint64 late = std::max<qint64>(m_clock.nsecsElapsed() - before - period * 1000000, 0);
                if (m_active.load()) {
                    const std::lock_guard lock(m_controlMutex);
                    m_controlRound.add(late);
                }
            }
        });
    }
    ~LatenessWatch()
    {
        m_quit = true;
        m_control.join();
    }
    void start()
    {
        m_last = m_clock.nsecsElapsed();
        m_lastCpu = threadCpuNs();
        m_timer.start(period);
        m_active = true;
    }
    void stop()
    {
        m_timer.stop();
        m_active = false;
    }
    // The round's figures, and fresh ones for the next.
    Lateness takeRound()
    {
        Lateness round = std::exchange(m_round, Lateness());
        const std::lock_guard lock(m_controlMutex);
        round.control = std::exchange(m_controlRound, Histogram());
        return round;
    }

private:
    static constexpr int period = 5;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    Lateness m_round;
    std::thread m_control;
    std::atomic<bool> m_quit = false;
    std::atomic<bool> m_active = false;
    std::mutex m_controlMutex;
    Histogram m_controlRound;
};

// What the process holds: resident memory, open descriptors, threads, and the heap in use.
struct Levels {
    qint64 rssKiB = 0;
    int fds = 0;
    int threads = 0;
    qint64 heapBytes = 0;
};

// The names of the process's threads, counted: "soak_driver", "Thread (pooled)" x 2, …
QString threadNames()
{
    QMap<QString, int> names;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir)
        return {};
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(QLatin1String(entry->d_name)));
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll().trimmed())];
    }
    ::closedir(dir);
    QStringList parts;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        parts << (it.value() > 1 ? QStringLiteral("%1 x %2").arg(it.key()).arg(it.value()) : it.key());
    return parts.join(QStringLiteral(", "));
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '))
                                          : QString();
}

int entriesOf(const char *folder)
{
    DIR *dir = ::opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

Levels levelsNow()
{
    Levels levels;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().split(' ');
        levels.rssKiB = fields.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE) / KiB;
    }
    levels.fds = entriesOf("/proc/self/fd") - 1; // without the listing's own
    levels.threads = entriesOf("/proc/self/task");
#ifdef QUARLO_SOAK_ASAN
    levels.heapBytes = qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    levels.heapBytes = qint64(info.uordblks + info.hblkhd);
#endif
    return levels;
}

// Memory that the allocator keeps for reuse is not held by anyone: give it back before the
// resident memory is read (glibc's free lists; ASan's quarantine of freed blocks).
void releaseFreeMemory()
{
    ::malloc_trim(0);
#ifdef QUARLO_SOAK_ASAN
    __sanitizer_purge_allocator();
#endif
}

QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / double(MiB), 'f', 1);
}

class Soak
{
public:
    Soak(Options options, const std::vector<Source> &sources, FaultyServer &server, NetworkSettings settings)
        : m_options(std::move(options)), m_sources(sources), m_server(server),
          m_settings(std::move(settings)), m_random(m_options.seed ^ 0x5eedULL)
    {
        m_timings.openTimeout = 10s;
        m_timings.headTimeout = 10s;
        m_timings.chunkTimeout = 3s; // a stalled body is given up on after this
        m_timings.retryDelayUnit = 50ms;
        m_timings.flush = FlushPolicy{8 * MiB, 1s};
    }

    QCoro::Task<int> run();

private:
    struct Slot {
        DownloadJob *job = nullptr;
        bool done = false;
        bool addAgain = false; // cancelled: added again once its run has ended
    };
    struct PendingResume {
        qint64 at;
        int slot;
        DownloadJob *job;
        int generation;
    };

    QCoro::Task<bool> round(int number);
    // Runs the round's downloads in a child process and kills it, `kills` times.
    QCoro::Task<> killChildRuns(int kills);
    void checkKilled();
    std::unique_ptr<DownloadQueue> makeQueue(bool onLoop);
    std::unique_ptr<DownloadJob> makeJob(int index) const;
    QString targetOf(size_t index) const;
    void collect();
    struct PartPath {
        QByteArray path;
        qint64 size;
    };
    void checkParts(const std::vector<PartPath> &parts, const char *when);
    std::vector<PartPath> partPaths() const;
    void startSampling();
    void stopSampling();
    QCoro::Task<> act(qint64 now);
    QCoro::Task<> closeAndReopen();
    void retireQueue();
    bool verifyRound();
    QCoro::Task<Levels> settle();
    void fail(const QString &text);
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    void printSummary(qint64 elapsedMs, const Levels &start, const Levels &baseline, const Levels &end);

    const Options m_options;
    const std::vector<Source> &m_sources;
    FaultyServer &m_server;
    const NetworkSettings m_settings;
    DownloadTimings m_timings;
    std::mt19937_64 m_random;
    LatenessWatch m_watch;

    // The running round.
    QString m_roundDir;
    bool m_onLoop = false;
    std::unique_ptr<DownloadQueue> m_queue;
    std::vector<Slot> m_slots;
    std::vector<PendingResume> m_resumes;
    int m_generation = 0;

    // Counts over the whole run.
    int m_rounds = 0;
    int m_roundsOnLoop = 0;
    qint64 m_filesDone = 0;
    qint64 m_bytesVerified = 0;
    qint64 m_bytesReceived = 0;
    int m_pauses = 0;
    int m_resumed = 0;
    int m_cancels = 0;
    int m_addedAgain = 0;
    int m_closes = 0;
    int m_reopenedJobs = 0;
    int m_failedResumes = 0;
    int m_kills = 0;
    std::vector<qint64> m_fetchedAgainPerKill;
    qint64 m_mostFetchedAgainForAFile = 0;
    int m_filesDoneByChildren = 0;
    QMap<QString, int> m_jobFailures; // the text of each failure after the queue's retries
    std::mutex m_problemsMutex;
    std::mutex m_sampleMutex; // the counts of the samples and the peak levels
    std::thread m_sampling;
    std::mutex m_samplingMutex;
    std::condition_variable m_samplingWake;
    bool m_samplingStop = false;
    qint64 m_partSamples = 0;
    qint64 m_partFilesSeen = 0;
    double m_largestPartFraction = 0;
    int m_partTooLong = 0;
    int m_recordTooLong = 0;
    int m_mismatches = 0;
    int m_levelFailures = 0;
    double m_worstRssOver = 0;
    std::vector<std::pair<qint64, qint64>> m_rssAtRoundEnds; // ms into the run, KiB
    double m_rssSecondHalf = 0;
    double m_worstHeapOver = 0;
    Levels m_peak;
    Lateness m_lateness[2]; // bodies on threads, on the loop
    double m_worstRoundP99[2] = {0, 0};
    qint64 m_longestCloseCheckNs = 0; // the run's own look at the files after a close, on the loop
    QStringList m_problems;           // the first 50
    int m_failures = 0;
};

QString Soak::targetOf(size_t index) const
{
    return QStringLiteral("%1/%2/%3").arg(m_roundDir).arg(index).arg(m_sources[index].name);
}

std::unique_ptr<DownloadJob> Soak::makeJob(int index) const
{
    const QString target = targetOf(size_t(index));
    return std::make_unique<DownloadJob>(QStringLiteral("soak"), QString::number(index),
                                         m_sources[size_t(index)].name, m_sources[size_t(index)].bytes.size(),
                                         target + QStringLiteral(".part"), target);
}

std::unique_ptr<DownloadQueue> Soak::makeQueue(bool onLoop)
{
    auto queue = std::make_unique<DownloadQueue>(
        [this](const QString &, const QString &fid, StopSignal *) {
            return linkTo(m_server.url(u'/' + m_sources[size_t(fid.toInt())].name));
        },
        [] {}, [](const QJsonObject &) {}, m_settings, m_timings);
    queue->setLoopBodyLimit(onLoop ? std::numeric_limits<qint64>::max() : 0);
    splitLikeTheRun(*queue, m_options.connections);
    return queue;
}

// From the loop or the sampling thread.
void Soak::fail(const QString &text)
{
    const std::lock_guard lock(m_problemsMutex);
    std::printf("FAIL: %s\n", qPrintable(text));
    std::fflush(stdout);
    ++m_failures;
    if (m_problems.size() < 50)
        m_problems << text;
}

// Takes in what the jobs did since the last look: files done, failures to resume, cancelled jobs
// to add again.
void Soak::collect()
{
    for (size_t i = 0; i < m_slots.size(); ++i) {
        Slot &slot = m_slots[i];
        if (slot.done || !slot.job)
            continue;
        switch (slot.job->state()) {
        case DownloadState::done:
            slot.done = true;
            slot.addAgain = false;
            break;
        case DownloadState::failed:
            ++m_failedResumes;
            ++m_jobFailures[slot.job->error().value_or(QStringLiteral("(no text)"))];
            m_queue->resume(*slot.job);
            break;
        case DownloadState::cancelled:
            if (slot.addAgain) {
                // Refused while the cancelled run is still unwinding; tried again on the next look.
                if (DownloadJob *added = m_queue->add(makeJob(int(i)))) {
                    slot.job = added;
                    slot.addAgain = false;
                    ++m_addedAgain;
                }
            }
            break;
        default:
            break;
        }
    }
}

// No .part is longer than its file, and no record of its durable length is longer than it. The
// record is read before the length: the file only grows or is cut back to its record meanwhile.
// Called on the sampling thread while a round runs, and on the loop after each close.
void Soak::checkParts(const std::vector<PartPath> &parts, const char *when)
{
    qint64 seen = 0;
    double largest = 0;
    QStringList problems;
    int tooLong = 0;
    int recordTooLong = 0;
    for (const PartPath &part : parts) {
        QByteArray record(8192, '\0');
        const ssize_t recordLength =
            ::lgetxattr(part.path.constData(), "user.quarlo.durable", record.data(), size_t(record.size()));
        struct stat status {
        };
        if (::lstat(part.path.constData(), &status) != 0)
            continue;
        ++seen;
        largest = std::max(largest, double(status.st_size) / double(part.size));
        if (status.st_size > part.size) {
            ++tooLong;
            problems << QStringLiteral("%1: %2 is %3 bytes long, its file %4")
                            .arg(QLatin1String(when), QString::fromLocal8Bit(part.path))
                            .arg(status.st_size)
                            .arg(part.size);
        }
        if (recordLength > 0) {
            // What the record proves ends no later than the file.
            const std::optional<PartRecord> decoded = PartRecord::decode(record.first(recordLength));
            const qint64 recorded = !decoded                 ? 0
                                    : decoded->later.empty() ? decoded->end()
                                                             : decoded->later.back().end();
            if (recorded > status.st_size) {
                ++recordTooLong;
                problems << QStringLiteral("%1: %2 records %3 bytes but holds %4")
                                .arg(QLatin1String(when), QString::fromLocal8Bit(part.path))
                                .arg(recorded)
                                .arg(status.st_size);
            }
        }
    }
    {
        const std::lock_guard lock(m_sampleMutex);
        ++m_partSamples;
        m_partFilesSeen += seen;
        m_largestPartFraction = std::max(m_largestPartFraction, largest);
        m_partTooLong += tooLong;
        m_recordTooLong += recordTooLong;
    }
    for (const QString &problem : std::as_const(problems))
        fail(problem);
}

std::vector<Soak::PartPath> Soak::partPaths() const
{
    std::vector<PartPath> parts;
    for (size_t i = 0; i < m_sources.size(); ++i)
        parts.push_back(
            {QFile::encodeName(targetOf(i) + QStringLiteral(".part")), m_sources[i].bytes.size()});
    return parts;
}

// Off the event loop, so that the run's own looks do not count in its lateness: the .part files,
// and the process's levels at their peak, every 250 ms while a round runs.
void Soak::startSampling()
{
    m_sampling = std::thread([this, parts = partPaths()] {
        std::unique_lock lock(m_samplingMutex);
        while (!m_samplingStop) {
            lock.unlock();
            checkParts(parts, "while running");
            const Levels levels = levelsNow();
            {
                const std::lock_guard peak(m_sampleMutex);
                m_peak.rssKiB = std::max(m_peak.rssKiB, levels.rssKiB);
                m_peak.fds = std::max(m_peak.fds, levels.fds);
                m_peak.threads = std::max(m_peak.threads, levels.threads);
                m_peak.heapBytes = std::max(m_peak.heapBytes, levels.heapBytes);
            }
            lock.lock();
            m_samplingWake.wait_for(lock, 250ms, [this] { return m_samplingStop; });
        }
    });
}

void Soak::stopSampling()
{
    {
        const std::lock_guard lock(m_samplingMutex);
        m_samplingStop = true;
    }
    m_samplingWake.notify_all();
    m_sampling.join();
    m_samplingStop = false;
}

QCoro::Task<> Soak::act(qint64 now)
{
    const int choice = uniform(0, 99);
    std::vector<int> candidates;
    if (choice < 57) { // pause, and resume a little later
        for (size_t i = 0; i < m_slots.size(); ++i) {
            const Slot &slot = m_slots[i];
            if (!slot.done && slot.job &&
                (slot.job->state() == DownloadState::downloading ||
                 slot.job->state() == DownloadState::waiting))
                candidates.push_back(int(i));
        }
        if (candidates.empty())
            co_return;
        const int index = candidates[size_t(uniform(0, int(candidates.size()) - 1))];
        m_queue->pause(*m_slots[size_t(index)].job);
        ++m_pauses;
        m_resumes.push_back({now + uniform(0, 1000), index, m_slots[size_t(index)].job, m_generation});
    } else if (choice < 92) { // cancel, and add it again
        for (size_t i = 0; i < m_slots.size(); ++i) {
            const Slot &slot = m_slots[i];
            if (!slot.done && slot.job && !slot.addAgain && slot.job->state() != DownloadState::done &&
                slot.job->state() != DownloadState::cancelled)
                candidates.push_back(int(i));
        }
        if (candidates.empty())
            co_return;
        Slot &slot = m_slots[size_t(candidates[size_t(uniform(0, int(candidates.size()) - 1))])];
        m_queue->cancel(*slot.job);
        slot.addAgain = true;
        ++m_cancels;
    } else {
        co_await closeAndReopen();
    }
}

// The queue as the program leaves it on exit, and a new one as the program starts again: every
// unfinished job is added once more and resumes from its .part.
QCoro::Task<> Soak::closeAndReopen()
{
    co_await m_queue->close();
    ++m_closes;
    for (Slot &slot : m_slots) {
        if (!slot.done && slot.job && slot.job->state() == DownloadState::done)
            slot.done = true;
    }
    const qint64 cpuBefore = threadCpuNs();
    checkParts(partPaths(), "after a close");
    m_longestCloseCheckNs = std::max(m_longestCloseCheckNs, threadCpuNs() - cpuBefore);
    retireQueue();
    m_queue = makeQueue(m_onLoop);
    for (size_t i = 0; i < m_slots.size(); ++i) {
        Slot &slot = m_slots[i];
        slot.addAgain = false;
        slot.job = nullptr;
        if (slot.done)
            continue;
        slot.job = m_queue->add(makeJob(int(i)));
        ++m_reopenedJobs;
        if (!slot.job)
            fail(QStringLiteral("a new queue refused job %1").arg(i));
    }
}

// Counts what the closed queue's jobs received and destroys it with everything it deleted later.
void Soak::retireQueue()
{
    for (const DownloadJob *job : m_queue->jobs())
        m_bytesReceived += job->transferred();
    m_queue.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_resumes.clear();
    ++m_generation;
}

// Every file is its source byte for byte, and alone in its folder.
bool Soak::verifyRound()
{
    bool whole = true;
    for (size_t i = 0; i < m_slots.size(); ++i) {
        const QString target = targetOf(i);
        const QByteArray &source = m_sources[i].bytes;
        QFile file(target);
        const QByteArray got = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (got != source) {
            ++m_mismatches;
            whole = false;
            qsizetype at = 0;
            while (at < std::min(got.size(), source.size()) && got[at] == source[at])
                ++at;
            fail(QStringLiteral("%1: %2 bytes where %3 were expected, the first difference at byte %4")
                     .arg(target)
                     .arg(got.size())
                     .arg(source.size())
                     .arg(at));
        } else {
            m_bytesVerified += got.size();
        }
        const QStringList left = QFileInfo(target).dir().entryList(QDir::AllEntries | QDir::Hidden |
                                                                   QDir::System | QDir::NoDotAndDotDot);
        if (left != QStringList{m_sources[i].name}) {
            whole = false;
            fail(QStringLiteral("the folder of %1 holds %2").arg(target, left.join(QStringLiteral(", "))));
        }
    }
    return whole;
}

// Waits until the server's connections have ended and the engine's objects are deleted, then
// returns what the process holds.
QCoro::Task<Levels> Soak::settle()
{
    for (int wait = 0; wait < 500 && m_server.openConnections() > 0; ++wait)
        co_await sleepFor(10ms);
    co_await sleepFor(50ms);
    // The disk pool's threads end 500 ms after their last work: a round that ends with many
    // files' last writes at once (more with several connections per file) leaves more of them
    // for a moment, which is not what the process holds.
    for (int wait = 0; wait < 200 && WorkThread::count(WorkThread::Role::diskWriter) > 0; ++wait)
        co_await sleepFor(10ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    releaseFreeMemory();
    co_return levelsNow();
}

// Where a run of a .part that a record describes ends as a restart keeps it: its durable bytes
// (as far as the file reaches), then each piece whose bytes match its checksum.
qint64 provenEnd(const QByteArray &content, qint64 start, qint64 durable,
                 const std::vector<PartRecord::Piece> &pieces)
{
    qint64 at = start + std::min(durable, qint64(content.size()) - start);
    for (const PartRecord::Piece &piece : pieces) {
        if (piece.length > content.size() - at ||
            PartRecord::checksum(content.constData() + at, piece.length) != piece.checksum)
            break;
        at += piece.length;
    }
    return at;
}

std::optional<QByteArray> recordBytesOf(const QString &path)
{
    QByteArray bytes(8192, '\0');
    const ssize_t length = ::getxattr(QFile::encodeName(path).constData(), "user.quarlo.durable",
                                      bytes.data(), size_t(bytes.size()));
    if (length < 0)
        return std::nullopt;
    return bytes.first(length);
}

// A .part of several runs after a kill: every run its record proves (durable bytes, then each
// piece whose checksum matches) must be the source's bytes at its offset; returns how many bytes
// written after the runs' proven ends a restart fetches again (they are the source's, up to the
// next run or the first byte that differs), or -1 when a proven byte is not the source's.
qint64 checkRuns(const QByteArray &content, const QByteArray &source, const PartRecord &record,
                 qint64 &mostForARun)
{
    struct Run {
        qint64 start;
        qint64 durable;
        const std::vector<PartRecord::Piece> *pieces;
    };
    std::vector<Run> runs{{0, record.durable, &record.pieces}};
    for (const PartRecord::Span &span : record.later)
        runs.push_back({span.start, span.durable, &span.pieces});
    qint64 again = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const qint64 start = runs[i].start;
        const qint64 at = provenEnd(content, start, runs[i].durable, *runs[i].pieces);
        if (at > start && content.mid(start, at - start) != source.mid(start, at - start))
            return -1;
        const qint64 next = i + 1 < runs.size() ? runs[i + 1].start : qint64(content.size());
        qint64 written = at;
        while (written < next && written < content.size() && content[written] == source[written])
            ++written;
        again += written - at;
        mostForARun = std::max(mostForARun, written - at);
    }
    return again;
}

// Where a restart resumes a .part, worked out from the outside: without a record its length;
// with one that cannot be read nothing; else the durable length, then each recorded piece whose
// bytes are in the file.
qint64 resumePointOf(const QString &path, const QByteArray &content)
{
    const std::optional<QByteArray> bytes = recordBytesOf(path);
    if (!bytes)
        return content.size();
    const std::optional<PartRecord> record = PartRecord::decode(*bytes);
    if (!record)
        return 0;
    if (record->durable >= content.size())
        return content.size();
    return provenEnd(content, 0, record->durable, record->pieces);
}

QCoro::Task<> Soak::killChildRuns(int kills)
{
    for (int kill = 0; kill < kills; ++kill) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--child"), QString::number(m_server.port()), QStringLiteral("--work"),
                     m_roundDir, QStringLiteral("--seed"), QString::number(m_options.seed),
                     QStringLiteral("--files"), QString::number(m_sources.size()),
                     QStringLiteral("--connections"), QString::number(m_options.connections)});
        if (!child.waitForStarted()) {
            fail(QStringLiteral("the child run did not start"));
            co_return;
        }
        const int waitMs = uniform(100, 1500);
        for (int waited = 0; waited < waitMs && child.state() == QProcess::Running; waited += 10)
            co_await sleepFor(10ms);
        if (child.state() == QProcess::Running) {
            ::kill(pid_t(child.processId()), SIGKILL);
            ++m_kills;
        }
        child.waitForFinished();
        checkKilled();
    }
}

// After a kill: each .part is a prefix of its source, and resumes at most a piece back.
void Soak::checkKilled()
{
    qint64 fetchedAgain = 0;
    for (size_t i = 0; i < m_sources.size(); ++i) {
        const QString part = targetOf(i) + QStringLiteral(".part");
        QFile file(part);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        const QByteArray &source = m_sources[i].bytes;
        const std::optional<QByteArray> recordBytes = recordBytesOf(part);
        const std::optional<PartRecord> record =
            recordBytes ? PartRecord::decode(*recordBytes) : std::nullopt;
        if (m_options.connections > 1 && record && content.size() <= source.size()) {
            // Runs with gaps between them: what the record proves is checked, not a prefix.
            qint64 mostForARun = 0;
            const qint64 again = checkRuns(content, source, *record, mostForARun);
            if (again < 0) {
                ++m_mismatches;
                fail(QStringLiteral("after a kill %1 proves bytes that are not its source's").arg(part));
                continue;
            }
            if (mostForARun > PartFile::pieceSize)
                fail(QStringLiteral("after a kill a run of %1 resumes %2 bytes back")
                         .arg(part)
                         .arg(mostForARun));
            fetchedAgain += again;
            m_mostFetchedAgainForAFile = std::max(m_mostFetchedAgainForAFile, again);
            continue;
        }
        if (content.size() > source.size() || source.first(content.size()) != content) {
            ++m_mismatches;
            fail(QStringLiteral("after a kill %1 is not a prefix of its source").arg(part));
            continue;
        }
        const qint64 again = content.size() - resumePointOf(part, content);
        if (again > PartFile::pieceSize)
            fail(
                QStringLiteral("after a kill %1 resumes %2 bytes back from its length").arg(part).arg(again));
        fetchedAgain += again;
        m_mostFetchedAgainForAFile = std::max(m_mostFetchedAgainForAFile, again);
    }
    m_fetchedAgainPerKill.push_back(fetchedAgain);
}

// The child of killChildRuns: the unfinished files of a round, with the engine's own flush
// policy, until done (or killed).
int runChild(quint16 port, const QString &roundDir, const std::vector<Source> &sources, int connections)
{
    DownloadTimings timings;
    timings.retryDelayUnit = 50ms;
    timings.samplePeriod = 1h;
    const NetworkSettings settings = localSettings(QUrl(QStringLiteral("https://localhost:1/")), port);
    DownloadQueue queue(
        [port, &sources](const QString &, const QString &fid, StopSignal *) {
            QUrl url(QStringLiteral("https://localhost/"));
            url.setPort(port);
            url.setPath(u'/' + sources[size_t(fid.toInt())].name);
            return linkTo(url);
        },
        [] {}, [](const QJsonObject &) {}, settings, timings);
    splitLikeTheRun(queue, connections);
    for (size_t i = 0; i < sources.size(); ++i) {
        const QString target = QStringLiteral("%1/%2/%3").arg(roundDir).arg(i).arg(sources[i].name);
        if (!QFileInfo::exists(target)) {
            queue.add(std::make_unique<DownloadJob>(QStringLiteral("soak"), QString::number(i),
                                                    sources[i].name, sources[i].bytes.size(),
                                                    target + QStringLiteral(".part"), target));
        }
    }
    int code = 1;
    auto task = [&]() -> QCoro::Task<> {
        co_await queue.idle();
        co_await queue.close();
        code = 0;
        QCoreApplication::exit(0);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    return code;
}

QCoro::Task<bool> Soak::round(int number)
{
    m_roundDir = QDir(m_options.work).filePath(QStringLiteral("round-%1").arg(number));
    m_onLoop = m_options.loopEvery > 0 && number % m_options.loopEvery == 0;
    m_slots.assign(m_sources.size(), Slot{});
    if (m_options.killEvery > 0 && number % m_options.killEvery == 0) {
        // Not the loop of an engine: its looks at the killed run's files are not counted as lateness.
        m_watch.stop();
        co_await killChildRuns(2);
        m_watch.start();
    }
    m_queue = makeQueue(m_onLoop);
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (QFileInfo::exists(targetOf(i))) { // a killed run finished it
            m_slots[i].done = true;
            ++m_filesDoneByChildren;
            continue;
        }
        m_slots[i].job = m_queue->add(makeJob(int(i)));
    }

    startSampling();
    QElapsedTimer clock;
    clock.start();
    qint64 nextAction = uniform(20, 300);
    qint64 lastProgress = 0;
    qint64 progressMark = -1;
    bool stuck = false;
    for (;;) {
        co_await sleepFor(20ms);
        const qint64 now = clock.elapsed();
        collect();
        for (auto it = m_resumes.begin(); it != m_resumes.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            Slot &slot = m_slots[size_t(it->slot)];
            if (it->generation == m_generation && slot.job == it->job &&
                slot.job->state() == DownloadState::paused) {
                m_queue->resume(*slot.job);
                ++m_resumed;
            }
            it = m_resumes.erase(it);
        }
        qint64 mark = 0;
        bool allDone = true;
        for (const Slot &slot : m_slots) {
            allDone = allDone && slot.done;
            mark += slot.done ? 1 : 0;
            if (slot.job)
                mark += slot.job->transferred() + slot.job->reportSeq();
        }
        if (allDone)
            break;
        if (mark != progressMark) {
            progressMark = mark;
            lastProgress = now;
        } else if (now - lastProgress > 120000) {
            fail(QStringLiteral("round %1: no progress for 120 s").arg(number));
            for (size_t i = 0; i < m_slots.size(); ++i) {
                const Slot &slot = m_slots[i];
                if (!slot.done && slot.job) {
                    std::printf("  job %zu: %s, %lld of %lld bytes, %s\n", i,
                                qPrintable(stateName(slot.job->state())), slot.job->received(),
                                slot.job->size, qPrintable(slot.job->error().value_or(QString())));
                }
            }
            stuck = true;
            break;
        }
        if (now >= nextAction) {
            co_await act(now);
            nextAction = clock.elapsed() + uniform(20, 300);
        }
    }
    stopSampling();
    if (stuck) { // the engine's state is suspect: left to the destructors, without a close
        m_watch.stop();
        ++m_rounds;
        co_return false;
    }
    co_await m_queue->close();
    retireQueue();
    m_watch.stop();
    const bool whole = verifyRound();
    if (whole) {
        m_filesDone += qint64(m_slots.size());
        QDir(m_roundDir).removeRecursively();
    }
    ++m_rounds;
    if (m_onLoop)
        ++m_roundsOnLoop;
    co_return whole;
}

QCoro::Task<int> Soak::run()
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = qint64(m_options.minutes * 60000);
    const Levels start = co_await settle();
    Levels baseline = start;
    Levels last = start;
    m_rssAtRoundEnds.reserve(100000);
    std::printf(
        "before the first round: rss %.1f MiB, heap %s MiB, %d fds, %d threads (%s); load average %s\n",
        double(start.rssKiB) / 1024.0, qPrintable(mib(start.heapBytes)), start.fds, start.threads,
        qPrintable(threadNames()), qPrintable(loadAverage()));
    std::fflush(stdout);
    for (int number = 1; number == 1 || clock.elapsed() < deadline; ++number) {
        m_watch.start();
        const bool whole = co_await round(number);
        const Lateness lateness = m_watch.takeRound();
        const int path = m_onLoop ? 1 : 0;
        m_lateness[path].late.add(lateness.late);
        m_lateness[path].busy.add(lateness.busy);
        m_lateness[path].control.add(lateness.control);
        m_worstRoundP99[path] = std::max(m_worstRoundP99[path], lateness.late.percentileMs(0.99));
        last = co_await settle();
        if (number == 1)
            baseline = last;
        const double rssOver = double(last.rssKiB - baseline.rssKiB) / 1024.0;
        const double heapOver = double(last.heapBytes - baseline.heapBytes) / double(MiB);
        m_worstRssOver = std::max(m_worstRssOver, rssOver);
        m_rssAtRoundEnds.emplace_back(clock.elapsed(), last.rssKiB);
        m_worstHeapOver = std::max(m_worstHeapOver, heapOver);
        std::printf(
            "round %d (%s) %s at %.1f s: lateness p99 %.1f ms, longest %.1f ms (loop busy p99 %.1f, "
            "longest %.1f; sleeper p99 %.1f); rss %.1f MiB (%+.1f), heap %s MiB (%+.2f), %d fds, %d threads; "
            "%d connections so far\n",
            number, m_onLoop ? "bodies on the loop" : "bodies on threads", whole ? "whole" : "NOT WHOLE",
            double(clock.elapsed()) / 1000.0, lateness.late.percentileMs(0.99), lateness.late.longestMs(),
            lateness.busy.percentileMs(0.99), lateness.busy.longestMs(), lateness.control.percentileMs(0.99),
            double(last.rssKiB) / 1024.0, rssOver, qPrintable(mib(last.heapBytes)), heapOver, last.fds,
            last.threads, m_server.connectionCount());
        std::fflush(stdout);
        // Qt's pooled threads of host lookups, and their descriptors, linger up to 30 s after the
        // last lookup: a round may end with them or without; none may be added.
        // ASan's allocator keeps freed memory resident up to a high-water mark that takes many
        // rounds to reach (the heap in use, which it counts exactly, is checked each round): there
        // the resident memory is judged by its growth over the second half of the run instead.
        if (last.fds > baseline.fds || last.threads > baseline.threads ||
            (!asanBuild && rssOver > m_options.rssToleranceMiB) || heapOver > m_options.heapToleranceMiB) {
            ++m_levelFailures;
            fail(QStringLiteral(
                     "round %1: %2 fds, %3 threads (%4), rss %5 MiB and heap %6 MiB over the level after "
                     "round 1 (%7 fds, %8 threads)")
                     .arg(number)
                     .arg(last.fds)
                     .arg(last.threads)
                     .arg(threadNames())
                     .arg(rssOver, 0, 'f', 1)
                     .arg(heapOver, 0, 'f', 2)
                     .arg(baseline.fds)
                     .arg(baseline.threads));
        }
        if (!whole)
            break;
    }
    if (!m_rssAtRoundEnds.empty()) {
        const qint64 half = m_rssAtRoundEnds.back().first / 2;
        const auto middle = std::find_if(m_rssAtRoundEnds.cbegin(), m_rssAtRoundEnds.cend(),
                                         [half](const auto &end) { return end.first >= half; });
        m_rssSecondHalf = double(m_rssAtRoundEnds.back().second - middle->second) / 1024.0;
        if (asanBuild && m_rssSecondHalf > m_options.rssToleranceMiB) {
            fail(QStringLiteral("the resident memory grew %1 MiB over the second half of the run")
                     .arg(m_rssSecondHalf, 0, 'f', 1));
        }
    }
    // Exactly the descriptors and threads of the start, once Qt's pooled threads have expired.
    for (int wait = 0; wait < 45 && (last.fds != start.fds || last.threads != start.threads); ++wait) {
        co_await sleepFor(1s);
        last = levelsNow();
    }
    if (last.fds != start.fds || last.threads != start.threads) {
        fail(QStringLiteral("at the end: %1 fds and %2 threads (%3), %4 and %5 before the first round")
                 .arg(last.fds)
                 .arg(last.threads)
                 .arg(threadNames())
                 .arg(start.fds)
                 .arg(start.threads));
    }
    printSummary(clock.elapsed(), start, baseline, last);
    co_return m_failures == 0 ? 0 : 1;
}

void Soak::printSummary(qint64 elapsedMs, const Levels &start, const Levels &baseline, const Levels &end)
{
    qint64 totalSize = 0;
    for (const Source &source : m_sources)
        totalSize += source.bytes.size();
    std::printf("\n=== soak: seed %llu, %.1f min run (%.1f min asked) ===\n",
                static_cast<unsigned long long>(m_options.seed), double(elapsedMs) / 60000.0,
                m_options.minutes);
    std::printf("rounds                 %d (%d with bodies on the loop)\n", m_rounds, m_roundsOnLoop);
    std::printf("files                  %d per round, %s MiB per round; %lld files done and verified\n",
                int(m_sources.size()), qPrintable(mib(totalSize)), m_filesDone);
    std::printf("bytes                  %s MiB received, %s MiB verified byte for byte, %d mismatches\n",
                qPrintable(mib(m_bytesReceived)), qPrintable(mib(m_bytesVerified)), m_mismatches);
    const auto faults = m_server.faultCounts();
    std::printf("connections            %d, %d asked for a range from byte N > 0\n",
                m_server.connectionCount(), m_server.resumedRequests());
    std::printf("faults injected        (probability %.2f per connection)\n", m_options.faultProbability);
    for (int kind = 1; kind < FaultyServer::faultKinds; ++kind)
        std::printf("  %-24s %d\n", FaultyServer::faultName(Fault(kind)), faults[size_t(kind)]);
    std::printf("pauses                 %d (%d resumed later, the rest by a close or done first)\n", m_pauses,
                m_resumed);
    std::printf("cancels                %d (%d added again)\n", m_cancels, m_addedAgain);
    std::printf("queue closes           %d (%d unfinished jobs added to the new queue)\n", m_closes,
                m_reopenedJobs);
    std::printf("failed after retries   %d, resumed\n", m_failedResumes);
    if (!m_fetchedAgainPerKill.empty()) {
        std::vector<qint64> sorted = m_fetchedAgainPerKill;
        std::sort(sorted.begin(), sorted.end());
        qint64 total = 0;
        for (const qint64 bytes : sorted)
            total += bytes;
        std::printf(
            "kills of a child run   %d (%d files it finished); bytes fetched again per kill: median %s "
            "MiB, most %s, in all %s; most for one file %s MiB (a piece is %s)\n",
            m_kills, m_filesDoneByChildren, qPrintable(mib(sorted[sorted.size() / 2])),
            qPrintable(mib(sorted.back())), qPrintable(mib(total)),
            qPrintable(mib(m_mostFetchedAgainForAFile)), qPrintable(mib(PartFile::pieceSize)));
    }
    for (auto it = m_jobFailures.cbegin(); it != m_jobFailures.cend(); ++it)
        std::printf("  %5d  %s\n", it.value(), qPrintable(it.key()));
    std::printf(".part samples          %lld looks, %lld files seen, longest %.3f of its file; %d too long, "
                "%d records beyond the file\n",
                m_partSamples, m_partFilesSeen, m_largestPartFraction, m_partTooLong, m_recordTooLong);
    std::printf(
        "rss                    %.1f MiB before round 1, %.1f after it, %.1f at the end; most over the "
        "level after round 1 at a round's end %+.1f; growth over the second half of the run %+.1f; "
        "tolerance %.0f (%s); peak %.1f; allocator: %s\n",
        double(start.rssKiB) / 1024.0, double(baseline.rssKiB) / 1024.0, double(end.rssKiB) / 1024.0,
        m_worstRssOver, m_rssSecondHalf, m_options.rssToleranceMiB,
        asanBuild ? "checked on the growth over the second half" : "checked at each round's end",
        double(m_peak.rssKiB) / 1024.0,
        asanBuild
            ? "ASan's"
            : qPrintable(m_options.arenas > 0 ? QStringLiteral("glibc, %1 arena(s)").arg(m_options.arenas)
                                              : QStringLiteral("glibc, its default arenas")));
    std::printf(
        "heap in use            %s MiB before round 1, %s after it, %s at the end; most over the level "
        "after round 1 at a round's end %+.2f (tolerance %.0f); peak %s\n",
        qPrintable(mib(start.heapBytes)), qPrintable(mib(baseline.heapBytes)), qPrintable(mib(end.heapBytes)),
        m_worstHeapOver, m_options.heapToleranceMiB, qPrintable(mib(m_peak.heapBytes)));
    std::printf("file descriptors       %d before round 1, %d after it, %d at the end, peak %d\n", start.fds,
                baseline.fds, end.fds, m_peak.fds);
    std::printf("threads                %d before round 1, %d after it, %d at the end, peak %d\n",
                start.threads, baseline.threads, end.threads, m_peak.threads);
    std::printf("load average           %s at the end\n", qPrintable(loadAverage()));
    std::printf("rounds whose levels did not return: %d\n", m_levelFailures);
    const char *paths[2] = {"bodies on threads", "bodies on the loop"};
    for (int path = 0; path < 2; ++path) {
        const Lateness &lateness = m_lateness[path];
        if (lateness.late.count() == 0)
            continue;
        std::printf("lateness, %-18s p99 %.1f ms (limit %.0f), p99.9 %.1f ms, longest %.1f ms, worst round's "
                    "p99 %.1f ms, %llu ticks\n",
                    paths[path], lateness.late.percentileMs(0.99), m_options.latenessLimitMs,
                    lateness.late.percentileMs(0.999), lateness.late.longestMs(), m_worstRoundP99[path],
                    static_cast<unsigned long long>(lateness.late.count()));
        std::printf(
            "  loop's own work between ticks: p99 %.1f ms, p99.9 %.1f ms, longest %.1f ms; a sleeping "
            "thread's lateness (the machine): p99 %.1f ms, longest %.1f ms\n",
            lateness.busy.percentileMs(0.99), lateness.busy.percentileMs(0.999), lateness.busy.longestMs(),
            lateness.control.percentileMs(0.99), lateness.control.longestMs());
        if (lateness.late.percentileMs(0.99) > m_options.latenessLimitMs) {
            fail(QStringLiteral("the event loop's p99 lateness with %1 is %2 ms")
                     .arg(QLatin1String(paths[path]))
                     .arg(lateness.late.percentileMs(0.99), 0, 'f', 1));
        }
    }
    std::printf(
        "the run's own work      its longest look at the files after a close took %.1f ms of the loop's "
        "processor time (the samples while a round runs are taken on a thread of their own)\n",
        double(m_longestCloseCheckNs) / 1e6);
    std::printf("result                 %s\n", m_failures == 0 ? "every check held" : "CHECKS FAILED:");
    if (m_failures > m_problems.size())
        std::printf("  (%d failures, the first %d follow)\n", m_failures, int(m_problems.size()));
    for (const QString &problem : std::as_const(m_problems))
        std::printf("  %s\n", qPrintable(problem));
    std::printf("replay with            SOAK_SEED=%llu\n", static_cast<unsigned long long>(m_options.seed));
    std::fflush(stdout);
}

// Sizes spread evenly on a log scale from 64 KiB to 16 MiB, both ends included, uneven in
// their last bytes; contents random.
std::vector<Source> makeSources(int count, quint64 seed)
{
    std::mt19937_64 random(seed);
    std::vector<Source> sources;
    for (int i = 0; i < count; ++i) {
        qint64 size = 64 * KiB;
        if (i == 1)
            size = 16 * MiB;
        else if (i > 1)
            size = qint64(std::exp(
                std::uniform_real_distribution<double>(std::log(64.0 * KiB), std::log(16.0 * MiB))(random)));
        QByteArray bytes(size, Qt::Uninitialized);
        qsizetype at = 0;
        for (; at + 8 <= size; at += 8) {
            const quint64 word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        for (; at < size; ++at)
            bytes[at] = char(random());
        sources.push_back({QStringLiteral("file-%1.bin").arg(i, 2, 10, QLatin1Char('0')), std::move(bytes)});
    }
    return sources;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("work"), QStringLiteral("folder for the downloads"), QStringLiteral("dir")});
    parser.addOption(
        {QStringLiteral("minutes"), QStringLiteral("how long to run (default 20)"), QStringLiteral("m")});
    parser.addOption(
        {QStringLiteral("seed"), QStringLiteral("seed of every random choice"), QStringLiteral("n")});
    parser.addOption(
        {QStringLiteral("files"), QStringLiteral("files per round (default 48)"), QStringLiteral("n")});
    parser.addOption({QStringLiteral("fault-probability"),
                      QStringLiteral("of a fault per connection (default 0.25)"), QStringLiteral("p")});
    parser.addOption({QStringLiteral("loop-every"),
                      QStringLiteral("every k-th round reads bodies on the event loop (default 3, 0: never)"),
                      QStringLiteral("k")});
    parser.addOption({QStringLiteral("rss-tolerance"),
                      QStringLiteral("MiB of resident memory a round may keep (default 16)"),
                      QStringLiteral("mib")});
    parser.addOption({QStringLiteral("heap-tolerance"),
                      QStringLiteral("MiB of heap a round may keep (default 4)"), QStringLiteral("mib")});
    parser.addOption({QStringLiteral("arenas"),
                      QStringLiteral("glibc malloc arenas (default 1, 0: glibc's default)"),
                      QStringLiteral("n")});
    parser.addOption({QStringLiteral("lateness-limit"),
                      QStringLiteral("p99 of the event loop's lateness, ms (default 16)"),
                      QStringLiteral("ms")});
    parser.addOption({QStringLiteral("kill-every"),
                      QStringLiteral("every k-th round starts with killed child runs (default 2, 0: never)"),
                      QStringLiteral("k")});
    parser.addOption({QStringLiteral("connections"),
                      QStringLiteral("connections per file of 2 MiB or more (default 1)"),
                      QStringLiteral("n")});
    parser.addOption({QStringLiteral("child"), QStringLiteral("run a round's downloads (of killChildRuns)"),
                      QStringLiteral("port")});
    parser.process(application);

    Options options;
    bool valid = parser.isSet(QStringLiteral("work"));
    options.work = parser.value(QStringLiteral("work"));
    const auto number = [&](const char *name, auto &value) {
        const QString text = parser.value(QString::fromLatin1(name));
        if (text.isEmpty())
            return;
        bool ok = false;
        const double parsed = text.toDouble(&ok);
        valid = valid && ok && parsed >= 0;
        value = static_cast<std::remove_reference_t<decltype(value)>>(parsed);
    };
    number("minutes", options.minutes);
    number("files", options.files);
    number("fault-probability", options.faultProbability);
    number("loop-every", options.loopEvery);
    number("rss-tolerance", options.rssToleranceMiB);
    number("heap-tolerance", options.heapToleranceMiB);
    number("arenas", options.arenas);
    number("lateness-limit", options.latenessLimitMs);
    number("kill-every", options.killEvery);
    number("connections", options.connections);
    options.seed = quint64(QDateTime::currentMSecsSinceEpoch());
    if (parser.isSet(QStringLiteral("seed"))) {
        bool ok = false;
        options.seed = parser.value(QStringLiteral("seed")).toULongLong(&ok);
        valid = valid && ok;
    }
    if (!valid || options.files < 2 || options.faultProbability > 1 || options.connections < 1 ||
        options.connections > DownloadQueue::maxConnections) {
        std::fprintf(stderr, "soak_driver: bad arguments\n");
        parser.showHelp(2);
    }
    if (parser.isSet(QStringLiteral("child")))
        return runChild(quint16(parser.value(QStringLiteral("child")).toUInt()), options.work,
                        makeSources(options.files, options.seed), options.connections);
    std::printf(
        "soak: seed %llu, %.1f minutes, %d files, fault probability %.2f, bodies on the loop every %d. "
        "round, work in %s\n",
        static_cast<unsigned long long>(options.seed), options.minutes, options.files,
        options.faultProbability, options.loopEvery, qPrintable(options.work));
    std::fflush(stdout);

    // Before the threads of the run start (see above); ASan's allocator ignores it.
    if (options.arenas > 0)
        ::mallopt(M_ARENA_MAX, options.arenas);
    const std::vector<Source> sources = makeSources(options.files, options.seed);
    QHash<QString, QByteArray> files;
    for (const Source &source : sources)
        files.insert(u'/' + source.name, source.bytes);
    FaultyServer server(files);
    if (!server.listen()) {
        std::fprintf(stderr, "soak_driver: the storage server could not listen\n");
        return 1;
    }
    server.randomFaults(options.faultProbability, options.seed);
    server.setConnectionNice(19);

    int code = 1;
    Soak soak(options, sources, server,
              localSettings(QUrl(QStringLiteral("https://localhost:1/")), server.port()));
    auto task = [&]() -> QCoro::Task<> {
        code = co_await soak.run();
        QCoreApplication::exit(code);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    return code;
}
