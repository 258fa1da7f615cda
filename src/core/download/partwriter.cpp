#include "partwriter.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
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

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Item> items;
    std::vector<int> freeBuffers;
    std::exception_ptr writeFailure; // a copy of files.writeFailure for the loop
    bool stopping = false;
    PartWriter *receiver = nullptr; // cleared by the writer's destructor, under the mutex

    std::vector<std::unique_ptr<char[]>> buffers; // allocated by the loop before their first use
    std::atomic<qint64> length{0};
    std::atomic<bool> notifyPending{false};
    std::atomic<bool> wakeWanted{false}; // the loop waits for a free buffer

    void post(std::function<void()> onLoop)
    {
        std::lock_guard lock(mutex);
        // Posted events die with their receiver, so nothing reaches a writer that is gone.
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(onLoop), Qt::QueuedConnection);
    }

    void notifyLoop()
    {
        if (notifyPending.exchange(true))
            return; // one notification at a time: the loop reads the latest state when it comes
        std::lock_guard lock(mutex);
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
                files.part.write(buffers[std::size_t(item.buffer)].get(), item.size);
                files.part.startWriteback();
            } catch (...) {
                files.writeFailure = std::current_exception();
            }
            length = files.part.size(); // a failed write may still have written some bytes
        }
        bool failedNow = false;
        {
            std::lock_guard lock(mutex);
            freeBuffers.push_back(item.buffer);
            failedNow = files.writeFailure && !writeFailure;
            writeFailure = files.writeFailure;
        }
        // The loop reads the length itself as it goes; it is woken only when it waits for a buffer,
        // or to hear of a failure.
        if (wakeWanted.exchange(false) || failedNow)
            notifyLoop();
    }

    void loop()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return !items.empty() || stopping; });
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
    }
};

PartWriter::PartWriter(DiskHook hook) : m_state(std::make_shared<State>())
{
    m_state->files.hook = std::move(hook);
    m_state->receiver = this;
    m_thread = std::thread([state = m_state] { state->loop(); });
}

PartWriter::~PartWriter()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver = nullptr;
        m_state->stopping = true;
        // Nobody waits for these bytes any more; what was handed over as work still runs.
        std::erase_if(m_state->items, [](const State::Item &item) { return !item.work; });
    }
    m_state->ready.notify_one();
    m_thread.detach();
}

QCoro::Task<> PartWriter::runOnThread(const std::function<void(DiskFiles &)> &work)
{
    Completion done;
    auto failure = std::make_shared<std::exception_ptr>();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->items.push_back({-1, 0, [state = m_state.get(), work, failure, done] {
                                      try {
                                          work(state->files);
                                      } catch (...) {
                                          *failure = std::current_exception();
                                      }
                                      state->post([done]() mutable { done.complete(); });
                                  }});
    }
    m_state->ready.notify_one();
    co_await done.wait();
    if (*failure)
        std::rethrow_exception(*failure);
}

char *PartWriter::buffer()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->buffers.empty()) {
        for (int i = 0; i < bufferCount; ++i) {
            m_state->buffers.push_back(std::make_unique_for_overwrite<char[]>(bufferSize));
            m_state->freeBuffers.push_back(i);
        }
    }
    if (m_lent < 0) {
        if (m_state->freeBuffers.empty())
            return nullptr;
        m_lent = m_state->freeBuffers.back();
        m_state->freeBuffers.pop_back();
    }
    return m_state->buffers[std::size_t(m_lent)].get();
}

void PartWriter::append(qint64 size)
{
    if (m_lent < 0 || size <= 0)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->items.push_back({m_lent, size, {}});
    }
    m_lent = -1;
    m_state->ready.notify_one();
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
    std::exception_ptr failure;
    {
        std::lock_guard lock(m_state->mutex);
        failure = m_state->writeFailure;
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> PartWriter::close(bool discard)
{
    if (discard) {
        std::lock_guard lock(m_state->mutex);
        auto &items = m_state->items;
        for (const State::Item &item : items) {
            if (!item.work)
                m_state->freeBuffers.push_back(item.buffer);
        }
        std::erase_if(items, [](const State::Item &item) { return !item.work; });
    }
    const std::function<void(DiskFiles &)> closeFiles = [](DiskFiles &files) {
        files.part.close();
        files.folder.close();
    };
    co_await runOnThread(closeFiles);
}

void PartWriter::onProgress()
{
    m_state->notifyPending = false;
    bool failedNow = false;
    {
        std::lock_guard lock(m_state->mutex);
        failedNow = bool(m_state->writeFailure);
    }
    Q_EMIT progressed();
    if (failedNow)
        Q_EMIT failed();
}

} // namespace quarlo
