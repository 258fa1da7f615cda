#include "partwriter.h"

#include "async/workpool.h"
#include "async/workthread.h"
#include "bufferpool.h"
#include "errors.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

namespace quarlo {

struct PartWriter::State {
    struct Item {
        int buffer = -1; // a write of `size` bytes of that buffer at `offset`, or else `work`
        qint64 size = 0;
        qint64 offset = 0;
        std::function<void()> work;
    };

    // Only on the thread.
    DiskFiles files;
    FlushPolicy flushPolicy = FlushPolicy::platformDefault();

    // Qt's primitives rather than the standard ones: MinGW's win32 thread model has none of those.
    QMutex mutex;
    QWaitCondition freed; // a buffer was freed, or the intake stopped
    std::deque<Item> items;
    std::vector<int> freeBuffers;
    std::exception_ptr writeFailure; // a copy of files.writeFailure for the loop
    bool stopping = false;
    bool intakeStopped = false;
    bool scheduled = false; // a turn of the pool serves the items, or is about to
    bool filesClosed = false;
    // Posting to the loop allocates and takes the loop's own locks: under a lock of its own, so that
    // the loop never waits for `mutex` behind a thread that posts (and may be preempted meanwhile).
    QMutex receiverMutex;
    PartWriter *receiver = nullptr; // cleared by the writer's destructor, under receiverMutex

    // Taken from the pool one at a time as they are first needed, outside the lock (a writer that
    // keeps up uses one or two), and given back with the state.
    std::vector<char *> buffers = std::vector<char *>(mostBuffers, nullptr);
    int buffersMade = 0;
    int bufferLimit = bufferCount;

    ~State()
    {
        for (char *buffer : buffers)
            BufferPool::give(buffer);
    }
    std::atomic<qint64> length{0};
    std::atomic<bool> notifyPending{false};
    std::atomic<bool> wakeWanted{false}; // the loop waits for a free buffer
    std::atomic<bool> failed{false};     // writeFailure is set: read without the lock

    // A buffer for `lent`, waiting for a free one if `wait` (until the intake stops: all of them,
    // or the one whose flag `stopped` is).
    char *lend(int &lent, bool wait, const bool *stopped = nullptr)
    {
        QMutexLocker lock(&mutex);
        const auto intakeEnded = [&] { return intakeStopped || (stopped && *stopped); };
        if (wait && intakeEnded())
            return nullptr;
        while (lent < 0) {
            if (!freeBuffers.empty()) {
                lent = freeBuffers.back();
                freeBuffers.pop_back();
            } else if (buffersMade < bufferLimit) {
                const int made = buffersMade++;
                lock.unlock();
                char *memory = BufferPool::take();
                lock.relock();
                buffers[std::size_t(made)] = memory;
                lent = made;
            } else if (!wait || intakeEnded()) {
                return nullptr;
            } else {
                freed.wait(&mutex);
            }
        }
        return buffers[std::size_t(lent)];
    }

    // Queues what `lent` holds, to be written at `position`, which then moves past it (under the
    // lock, so that it says what was queued whenever it is read under it); an intake's bytes are
    // dropped once it has stopped.
    void queue(int &lent, qint64 size, qint64 &position, bool fromIntake, const bool *stopped = nullptr)
    {
        if (lent < 0 || size <= 0)
            return;
        {
            QMutexLocker lock(&mutex);
            if (fromIntake && (intakeStopped || (stopped && *stopped))) {
                freeBuffers.push_back(lent);
                lent = -1;
                return;
            }
            items.push_back({lent, size, position, {}});
            position += size;
        }
        lent = -1;
    }

    // Takes back a buffer lent and never appended.
    void giveBack(int &lent)
    {
        if (lent < 0)
            return;
        {
            QMutexLocker lock(&mutex);
            freeBuffers.push_back(lent);
        }
        lent = -1;
        freed.wakeAll();
    }

    void post(std::function<void()> onLoop)
    {
        QMutexLocker lock(&receiverMutex);
        // Posted events die with their receiver, so nothing reaches a writer that is gone.
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(onLoop), Qt::QueuedConnection);
    }

    void notifyLoop()
    {
        if (notifyPending.exchange(true))
            return; // one notification at a time: the loop reads the latest state when it comes
        QMutexLocker lock(&receiverMutex);
        if (receiver) {
            QMetaObject::invokeMethod(
                receiver, [writer = receiver] { writer->onProgress(); }, Qt::QueuedConnection);
        }
    }

    void write(const Item &item)
    {
        if (!files.writeFailure) {
            try {
                files.step(DiskStep::write);
                files.part.writeAt(item.offset, buffers[std::size_t(item.buffer)], item.size);
                files.part.startWriteback();
            } catch (...) {
                files.writeFailure = std::current_exception();
            }
            if (!files.writeFailure && files.part.flushDue(flushPolicy, std::chrono::steady_clock::now())) {
                try {
                    files.step(DiskStep::flush);
                    files.part.flush();
                } catch (...) {
                    // What was written since the last flush may never reach the disk.
                    files.part.cutBackToDurable();
                    files.writeFailure = std::current_exception();
                }
            }
            length = files.part.size(); // a failed write may still have written some bytes
        }
        bool failedNow = false;
        {
            QMutexLocker lock(&mutex);
            freeBuffers.push_back(item.buffer);
            freed.wakeAll();
            failedNow = files.writeFailure && !writeFailure;
            writeFailure = files.writeFailure;
            failed = bool(writeFailure);
        }
        // The loop reads the length itself as it goes; it is woken only when it waits for a buffer,
        // or to hear of a failure.
        if (wakeWanted.exchange(false) || failedNow)
            notifyLoop();
    }

    // A turn on the pool: the items in order until none is left; once the writer stops and every
    // item is done, the files are closed. The next item schedules another turn.
    void serve()
    {
        for (;;) {
            Item item;
            {
                QMutexLocker lock(&mutex);
                if (items.empty()) {
                    if (!stopping || filesClosed) {
                        scheduled = false;
                        return;
                    }
                    filesClosed = true;
                    lock.unlock();
                    files.part.close();
                    files.folder.close();
                    continue;
                }
                item = std::move(items.front());
                items.pop_front();
            }
            if (item.work) {
                item.work();
                length = files.part.size();
            } else {
                write(item);
            }
        }
    }

    // Fails the body's bytes when no thread can write them: the attempt hears of it as of a
    // failed write.
    void refuseBody()
    {
        {
            QMutexLocker lock(&mutex);
            if (!writeFailure)
                writeFailure = std::make_exception_ptr(WorkThread::refused());
            failed = true;
            intakeStopped = true;
            for (const Item &item : items) {
                if (!item.work)
                    freeBuffers.push_back(item.buffer);
            }
            std::erase_if(items, [](const Item &item) { return !item.work; });
        }
        freed.wakeAll();
        notifyLoop();
    }
};

PartWriter::PartWriter(DiskHook hook, FlushPolicy flush) : m_state(std::make_shared<State>())
{
    m_state->files.hook = std::move(hook);
    m_state->flushPolicy = flush;
    m_state->receiver = this;
}

bool PartWriter::schedule(const std::shared_ptr<State> &state)
{
    {
        QMutexLocker lock(&state->mutex);
        if (state->scheduled)
            return true;
        state->scheduled = true;
    }
    if (WorkPool::disk().submit([state] { state->serve(); }))
        return true;
    QMutexLocker lock(&state->mutex);
    state->scheduled = false;
    return false;
}

PartWriter::~PartWriter()
{
    {
        QMutexLocker lock(&m_state->receiverMutex);
        m_state->receiver = nullptr;
    }
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stopping = true;
        m_state->intakeStopped = true;
        // Nobody waits for these bytes any more; what was handed over as work still runs.
        std::erase_if(m_state->items, [](const State::Item &item) { return !item.work; });
    }
    m_state->freed.wakeAll();
    if (m_closed)
        return; // the files are closed already
    // Not closed (the attempt never closed it): the pool ends the work handed over and closes the
    // files. Where no thread can be had, they are closed here, unflushed: the next attempt resumes
    // from what was last made durable.
    if (!schedule(m_state)) {
        m_state->files.part.close();
        m_state->files.folder.close();
    }
}

bool PartWriter::enqueue(const std::function<void(DiskFiles &)> &work, const Completion &done,
                         const std::shared_ptr<std::exception_ptr> &failure)
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->items.push_back({-1, 0, 0, [state = m_state.get(), work, failure, done] {
                                      try {
                                          work(state->files);
                                      } catch (...) {
                                          *failure = std::current_exception();
                                      }
                                      state->post([done = done]() mutable { done.complete(); });
                                  }});
    }
    if (schedule(m_state))
        return true;
    QMutexLocker lock(&m_state->mutex);
    m_state->items.pop_back();
    return false;
}

QCoro::Task<> PartWriter::runOnThread(const std::function<void(DiskFiles &)> &work)
{
    Completion done;
    auto failure = std::make_shared<std::exception_ptr>();
    if (!enqueue(work, done, failure))
        throw WorkThread::refused();
    co_await done.wait();
    if (*failure)
        std::rethrow_exception(*failure);
}

void PartWriter::setLanes(int lanes)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->bufferLimit = std::clamp(bufferCount + buffersPerLane * (lanes - 1), bufferCount, mostBuffers);
}

std::unique_ptr<PartWriter::Lane> PartWriter::lane(qint64 from)
{
    return std::unique_ptr<Lane>(new Lane(m_state, from));
}

char *PartWriter::Lane::buffer()
{
    return m_state->lend(m_lent, false);
}

void PartWriter::Lane::append(qint64 size)
{
    m_state->queue(m_lent, size, m_position, false);
    if (size > 0 && !schedule(m_state))
        m_state->refuseBody();
}

PartWriter::Lane::~Lane()
{
    m_state->giveBack(m_lent);
}

std::shared_ptr<PartWriter::Intake> PartWriter::intake(qint64 from)
{
    return std::shared_ptr<Intake>(new Intake(m_state, from));
}

char *PartWriter::Intake::waitForBuffer()
{
    return m_state->lend(m_lent, true, &m_stopped);
}

void PartWriter::Intake::append(qint64 size)
{
    m_state->queue(m_lent, size, m_position, true, &m_stopped);
    if (size > 0 && !schedule(m_state))
        m_state->refuseBody();
}

qint64 PartWriter::Intake::position() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_position;
}

void PartWriter::Intake::stop()
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_stopped = true;
    }
    m_state->freed.wakeAll();
}

PartWriter::Intake::~Intake()
{
    m_state->giveBack(m_lent);
}

void PartWriter::wakeOnProgress()
{
    m_state->wakeWanted = true;
}

qint64 PartWriter::length() const
{
    return m_state->length;
}

void PartWriter::throwIfFailed() const
{
    if (!m_state->failed.load(std::memory_order_acquire))
        return;
    std::exception_ptr failure;
    {
        QMutexLocker lock(&m_state->mutex);
        failure = m_state->writeFailure;
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> PartWriter::close(bool discard)
{
    if (discard) {
        QMutexLocker lock(&m_state->mutex);
        auto &items = m_state->items;
        for (const State::Item &item : items) {
            if (!item.work)
                m_state->freeBuffers.push_back(item.buffer);
        }
        std::erase_if(items, [](const State::Item &item) { return !item.work; });
        m_state->freed.wakeAll();
    }
    // What was written is flushed before the file is let go, so that the next attempt resumes
    // from all of it; a failed flush leaves the file as long as what is known to be on the disk.
    const std::function<void(DiskFiles &)> closeFiles = [](DiskFiles &files) {
        if (files.part.isOpen() && files.part.size() > files.part.durableSize() && !files.writeFailure) {
            try {
                files.step(DiskStep::flush);
                files.part.flush();
            } catch (...) {
                files.part.cutBackToDurable();
            }
        }
        files.part.close();
        files.folder.close();
    };
    Completion done;
    auto failure = std::make_shared<std::exception_ptr>();
    if (enqueue(closeFiles, done, failure)) {
        co_await done.wait();
    } else { // unflushed: the next attempt resumes from what was last made durable
        m_state->files.part.close();
        m_state->files.folder.close();
    }
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stopping = true;
        m_state->filesClosed = true;
    }
    m_closed = true;
}

void PartWriter::onProgress()
{
    m_state->notifyPending = false;
    const bool failedNow = m_state->failed.load(std::memory_order_acquire);
    Q_EMIT progressed();
    if (failedNow)
        Q_EMIT failed();
}

} // namespace quarlo
