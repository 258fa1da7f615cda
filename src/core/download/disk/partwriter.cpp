#include "partwriter.h"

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
        int buffer = -1; // a write of `size` bytes of that buffer, or else `work`
        qint64 size = 0;
        std::function<void()> work;
    };

    // Only on the thread.
    DiskFiles files;
    FlushPolicy flushPolicy = FlushPolicy::platformDefault();

    // Qt's primitives rather than the standard ones: MinGW's win32 thread model has none of those.
    QMutex mutex;
    QWaitCondition ready;
    QWaitCondition freed; // a buffer was freed, or the intake stopped
    std::deque<Item> items;
    std::vector<int> freeBuffers;
    std::exception_ptr writeFailure; // a copy of files.writeFailure for the loop
    bool stopping = false;
    bool intakeStopped = false;
    bool intakeActive = false; // a reader holds an intake: the thread stays for its bytes
    bool running = false;      // a thread serves the items (it may be about to linger out)
    // Posting to the loop allocates and takes the loop's own locks: under a lock of its own, so that
    // the loop never waits for `mutex` behind a thread that posts (and may be preempted meanwhile).
    QMutex receiverMutex;
    PartWriter *receiver = nullptr; // cleared by the writer's destructor, under receiverMutex

    // Taken from the pool one at a time as they are first needed, outside the lock (a writer that
    // keeps up uses one or two), and given back with the state.
    std::vector<char *> buffers = std::vector<char *>(bufferCount, nullptr);
    int buffersMade = 0;

    ~State()
    {
        for (char *buffer : buffers)
            BufferPool::give(buffer);
    }
    std::atomic<qint64> length{0};
    std::atomic<bool> notifyPending{false};
    std::atomic<bool> wakeWanted{false}; // the loop waits for a free buffer
    std::atomic<bool> failed{false};     // writeFailure is set: read without the lock

    // A buffer for `lent`, waiting for a free one if `wait` (until the intake stops).
    char *lend(int &lent, bool wait)
    {
        QMutexLocker lock(&mutex);
        if (wait && intakeStopped)
            return nullptr;
        while (lent < 0) {
            if (!freeBuffers.empty()) {
                lent = freeBuffers.back();
                freeBuffers.pop_back();
            } else if (buffersMade < bufferCount) {
                const int made = buffersMade++;
                lock.unlock();
                char *memory = BufferPool::take();
                lock.relock();
                buffers[std::size_t(made)] = memory;
                lent = made;
            } else if (!wait || intakeStopped) {
                return nullptr;
            } else {
                freed.wait(&mutex);
            }
        }
        return buffers[std::size_t(lent)];
    }

    // Queues what `lent` holds; an intake's bytes are dropped once it has stopped.
    void queue(int &lent, qint64 size, bool fromIntake)
    {
        if (lent < 0 || size <= 0)
            return;
        {
            QMutexLocker lock(&mutex);
            if (fromIntake && intakeStopped) {
                freeBuffers.push_back(lent);
                lent = -1;
                return;
            }
            items.push_back({lent, size, {}});
        }
        lent = -1;
        ready.wakeOne();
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
                files.part.write(buffers[std::size_t(item.buffer)], item.size);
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

    // The thread's work: the items in order, until the writer stops; then the files are closed.
    // Idle for `linger` while no reader holds an intake, the thread ends and leaves the files open:
    // the next item starts another (see PartWriter::ensureThread).
    void loop()
    {
        for (;;) {
            Item item;
            {
                QMutexLocker lock(&mutex);
                while (items.empty() && !stopping) {
                    if (intakeActive) {
                        ready.wait(&mutex);
                    } else if (!ready.wait(&mutex, QDeadlineTimer(linger)) && items.empty() && !stopping &&
                               !intakeActive) {
                        running = false;
                        return;
                    }
                }
                if (items.empty())
                    break;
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
        files.part.close();
        files.folder.close();
        QMutexLocker lock(&mutex);
        running = false;
    }

    // Long enough for the next piece of a flowing body handed over by the loop, short enough that
    // a share of thousands of small files keeps few idle threads: 50 ms left 58 writer threads alive
    // at the peak of 2000 files of 20 KiB, 20 ms 36, at the same processor time.
    static constexpr std::chrono::milliseconds linger{20};
};

PartWriter::PartWriter(DiskHook hook, FlushPolicy flush) : m_state(std::make_shared<State>())
{
    m_state->files.hook = std::move(hook);
    m_state->flushPolicy = flush;
    m_state->receiver = this;
}

bool PartWriter::ensureThread()
{
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->running)
            return true;
        m_state->running = true;
    }
    WorkThread::retire(std::move(m_thread)); // it has left its work already and is ending
    auto thread = std::make_unique<WorkThread>(WorkThread::Role::diskWriter, [state = m_state]() mutable {
        state->loop();
        state.reset(); // the buffers go with the last owner, not with the thread's object
    });
    if (!thread->launch()) {
        QMutexLocker lock(&m_state->mutex);
        m_state->running = false;
        return false;
    }
    m_thread = std::move(thread);
    return true;
}

void PartWriter::refuseBody()
{
    // The bytes cannot be written: the attempt hears of it as of a failed write.
    {
        QMutexLocker lock(&m_state->mutex);
        if (!m_state->writeFailure)
            m_state->writeFailure = std::make_exception_ptr(WorkThread::refused());
        m_state->failed = true;
        m_state->intakeStopped = true;
        for (const State::Item &item : m_state->items) {
            if (!item.work)
                m_state->freeBuffers.push_back(item.buffer);
        }
        std::erase_if(m_state->items, [](const State::Item &item) { return !item.work; });
    }
    m_state->freed.wakeAll();
    m_state->notifyLoop();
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
    m_state->ready.wakeOne();
    m_state->freed.wakeAll();
    if (m_closed) {
        WorkThread::retire(std::move(m_thread)); // it has nothing left to do but end
        return;
    }
    // Not closed (the attempt never closed it): a thread ends the work handed over and closes the
    // files on its own. Where none can be had, they are closed here, unflushed: the next attempt
    // resumes from what was last made durable.
    if (!ensureThread()) {
        m_state->files.part.close();
        m_state->files.folder.close();
        return;
    }
    WorkThread::retire(std::move(m_thread));
}

QCoro::Task<> PartWriter::runOnThread(const std::function<void(DiskFiles &)> &work)
{
    Completion done;
    auto failure = std::make_shared<std::exception_ptr>();
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->items.push_back({-1, 0, [state = m_state.get(), work, failure, done] {
                                      try {
                                          work(state->files);
                                      } catch (...) {
                                          *failure = std::current_exception();
                                      }
                                      state->post([done]() mutable { done.complete(); });
                                  }});
    }
    // Queued first: a thread that is about to end for want of work finds it still, or, once it
    // has ended, a new one is started for it.
    if (!ensureThread()) {
        QMutexLocker lock(&m_state->mutex);
        m_state->items.pop_back();
        throw WorkThread::refused();
    }
    m_state->ready.wakeOne();
    co_await done.wait();
    if (*failure)
        std::rethrow_exception(*failure);
}

char *PartWriter::buffer()
{
    return m_state->lend(m_lent, false);
}

void PartWriter::append(qint64 size)
{
    m_state->queue(m_lent, size, false);
    if (size > 0 && !ensureThread())
        refuseBody();
}

std::shared_ptr<PartWriter::Intake> PartWriter::intake()
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->intakeStopped = false;
        m_state->intakeActive = true;
    }
    if (!ensureThread())
        refuseBody();
    return std::shared_ptr<Intake>(new Intake(m_state));
}

char *PartWriter::Intake::waitForBuffer()
{
    return m_state->lend(m_lent, true);
}

void PartWriter::Intake::append(qint64 size)
{
    m_state->queue(m_lent, size, true);
}

void PartWriter::Intake::stop()
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->intakeStopped = true;
    }
    m_state->freed.wakeAll();
}

PartWriter::Intake::~Intake()
{
    // The thread need no longer stay for this reader's bytes; what it queued is still written.
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->intakeActive = false;
    }
    m_state->ready.wakeOne();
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
    if (ensureThread()) {
        co_await runOnThread(closeFiles);
    } else { // unflushed: the next attempt resumes from what was last made durable
        m_state->files.part.close();
        m_state->files.folder.close();
    }
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stopping = true;
    }
    m_state->ready.wakeOne();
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
