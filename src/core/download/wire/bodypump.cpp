#include "bodypump.h"

#include "async/workthread.h"

#include <QMetaObject>
#include <QMutex>
#include <QWaitCondition>
#include <algorithm>
#include <atomic>

namespace quarlo {

using namespace std::chrono;

struct BodyPump::Reader {
    std::unique_ptr<BodySource> body;
    std::shared_ptr<PartWriter::Intake> intake;
    Settings settings;
    QMutex ownerMutex;
    BodyPump *owner = nullptr; // cleared, under ownerMutex, by the owner's destructor
    std::atomic<bool> stopping{false};
    QMutex stopMutex;
    QWaitCondition stopped_; // woken by stop(), for a reader that waits for the speed limit

    // Written by the thread before it posts its end, read by the loop after it.
    qint64 accepted = 0;
    bool complete = false;
    std::exception_ptr failure;

    // Only on the thread.
    char *buffer = nullptr;
    qint64 filled = 0;

    void handOver()
    {
        if (filled > 0) {
            intake->append(filled);
            accepted += filled;
            buffer = nullptr;
        }
        filled = 0;
    }

    bool stopped() const { return stopping.load(std::memory_order_acquire) || body->isInterrupted(); }

    void pump()
    {
        using clock = steady_clock;
        const milliseconds stallLimit = settings.stallLimit;
        const milliseconds handOverDelay = settings.handOverDelay;
        clock::time_point lastData = clock::now(); // the stall clock runs from here
        clock::time_point filledSince;
        for (;;) {
            if (stopped())
                return;
            if (!buffer) {
                // Waiting for the writer is not waiting for the server: the stall clock stops.
                const clock::time_point before = clock::now();
                buffer = intake->waitForBuffer();
                if (!buffer)
                    return;
                lastData += clock::now() - before;
            }
            qint64 room = PartWriter::bufferSize - filled;
            RateLimiter *limiter =
                settings.limiter && settings.limiter->isLimited() ? settings.limiter.get() : nullptr;
            if (limiter) {
                const RateLimiter::Grant grant = limiter->take(room);
                room = grant.bytes;
                if (grant.wait.count() > 0) {
                    // Waiting for the limit is not waiting for the server either.
                    const clock::time_point before = clock::now();
                    waitForLimit(grant.wait);
                    lastData += clock::now() - before;
                    if (stopped()) {
                        limiter->giveBack(room);
                        return;
                    }
                    if (filled > 0 && clock::now() - filledSince >= handOverDelay) {
                        handOver(); // then a free buffer first: the grant waits in the bucket
                        limiter->giveBack(room);
                        continue;
                    }
                }
            }
            const clock::time_point now = clock::now();
            // Rounded up, so that the time left is waited for rather than polled.
            const milliseconds wait = std::max(
                milliseconds::zero(), ceil<milliseconds>(filled > 0 ? handOverDelay - (now - filledSince)
                                                                    : stallLimit - (now - lastData)));
            const qint64 n = body->read(buffer + filled, room, wait);
            if (limiter)
                limiter->giveBack(room - std::max<qint64>(n, 0));
            if (n == BodySource::end) {
                handOver();
                complete = true;
                return;
            }
            if (n > 0) {
                if (accepted + filled + n > settings.expected) {
                    handOver(); // what came before this chunk is kept
                    throw DownloadFailure(QStringLiteral("响应超过文件预期长度"));
                }
                if (filled == 0)
                    filledSince = clock::now();
                filled += n;
                lastData = clock::now();
                if (filled == PartWriter::bufferSize)
                    handOver();
                continue;
            }
            if (stopped())
                return;
            const clock::time_point later = clock::now();
            if (filled > 0) {
                if (later - filledSince >= handOverDelay)
                    handOver();
            } else if (later - lastData >= stallLimit) {
                throw TimeoutFailure(QStringLiteral("The download stalled: no data for %1 s")
                                         .arg(duration_cast<duration<double>>(stallLimit).count()));
            }
        }
    }

    void waitForLimit(milliseconds wait)
    {
        QMutexLocker lock(&stopMutex);
        if (!stopping.load(std::memory_order_acquire))
            stopped_.wait(&stopMutex, QDeadlineTimer(wait));
    }

    void run()
    {
        try {
            pump();
        } catch (...) {
            failure = std::current_exception();
        }
        // Every byte that arrived is kept, whatever ended the body; a stop drops what the writer has
        // not written yet anyway.
        handOver();
        // Not posted once the owner is gone, and dropped with it if it goes first.
        QMutexLocker lock(&ownerMutex);
        if (owner) {
            QMetaObject::invokeMethod(
                owner,
                [pump = owner] {
                    pump->m_ended = true;
                    // Its thread is about to end: it no longer counts against the readers' bound
                    // once it has.
                    WorkThread::retire(std::move(pump->m_thread));
                    Q_EMIT pump->ended();
                },
                Qt::QueuedConnection);
        }
    }
};

bool BodyPump::hasRoom()
{
    return WorkThread::count(WorkThread::Role::bodyReader) < mostReaders;
}

BodyPump::BodyPump(std::unique_ptr<BodySource> body, std::shared_ptr<PartWriter::Intake> intake,
                   const Settings &settings)
    : m_reader(std::make_shared<Reader>())
{
    m_reader->body = std::move(body);
    m_reader->intake = std::move(intake);
    m_reader->settings = settings;
    m_reader->owner = this;
    auto thread = std::make_unique<WorkThread>(WorkThread::Role::bodyReader, [reader = m_reader]() mutable {
        reader->run();
        reader.reset(); // the socket closes with the last owner
    });
    if (!thread->launch()) {
        // Ended before it began, so that the download fails now rather than wait for a reader
        // that never reads.
        m_reader->failure = std::make_exception_ptr(WorkThread::refused());
        m_ended = true;
    }
    m_thread = std::move(thread);
}

BodyPump::~BodyPump()
{
    stop();
    {
        QMutexLocker lock(&m_reader->ownerMutex);
        m_reader->owner = nullptr;
    }
    // The stop ends the reader's waits for the socket and for a buffer at once, and it touches no
    // disk: it ends promptly, but is not waited for here (see WorkThread::retire). What it still
    // appends is dropped by the stopped intake.
    WorkThread::retire(std::move(m_thread));
}

void BodyPump::stop()
{
    {
        QMutexLocker lock(&m_reader->stopMutex);
        m_reader->stopping.store(true, std::memory_order_release);
        m_reader->stopped_.wakeAll();
    }
    m_reader->body->interrupt();
    m_reader->intake->stop();
}

qint64 BodyPump::accepted() const
{
    return m_reader->accepted;
}

bool BodyPump::isComplete() const
{
    return m_reader->complete;
}

std::exception_ptr BodyPump::failure() const
{
    return m_reader->failure;
}

} // namespace quarlo
