#pragma once

#include "async/completion.h"
#include "bufferpool.h"
#include "partfile.h"
#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QObject>
#include <QThread>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quarlo {

// The steps of the disk work, for a test that holds one of them on the writer's thread.
enum class DiskStep { write, flush, sync, rename };
using DiskHook = std::function<void(DiskStep)>;

// The files of one attempt. Used only on its writer's thread.
struct DiskFiles {
    JobFolder folder;
    PartFile part;
    DiskHook hook;
    std::exception_ptr writeFailure; // the first failed write; nothing is written after it

    void step(DiskStep step) const
    {
        if (hook)
            hook(step);
    }
    void throwIfWriteFailed() const
    {
        if (writeFailure)
            std::rethrow_exception(writeFailure);
    }
};

// The disk work of one download attempt, done off the event loop, so that the thread that draws
// never waits on the disk: a write can wait for writeback, a sync for the device, a folder's sync
// for a journal commit, and anything on a network share for the network.
//
// The work runs on the engine's disk pool (WorkPool::disk()), a few threads that every writer
// shares, each writer's work in turn on one of them at a time. A writer holds a thread only while
// it has work queued, so a job that waits for its link holds none, and however many files finish
// at once (a share of thousands of small files), no more than the pool's threads exist: with a
// thread per writer, 2000 files of 20 KB peaked at 236 threads on 15 processors. A file's final
// sync now holds up the writes of others only when every thread of the pool syncs at once. The
// pool's threads touch nothing but the attempt's files and this class's buffers; everything else
// (the job, the queue, every change notification) stays on the event loop, which hands work over
// and is told back through queued calls.
//
// The engine's other threads are the body readers (BodyPump), one per body of more than 256 KiB
// while it is read, at most BodyPump::mostReaders of them (smaller bodies and those beyond are
// read on the event loop), and the TLS handshakes' pool. The rest are Qt's: its host lookups,
// and the network thread of the service's requests.
//
// A thread per running file measured cheaper than threads shared this way (200 files of 32 MiB at
// once on two processors, four series of five paired rounds: the shared threads cost 3 to 17 %
// more processor time per GiB and up to twice the memory), but its number followed the timing of
// the files' ends, not a bound.
//
// Work runs in the order it was handed over. The body is handed over in a fixed set of buffers:
// when all of them wait to be written, a lane gives none and the caller stops reading its socket
// until `progressed` says that one is free again, so memory stays flat however slow the disk. The
// loop is not woken for each write: it reads length() as it goes.
class QUARLO_CORE_EXPORT PartWriter : public QObject
{
    Q_OBJECT

    struct State;

public:
    static constexpr qint64 bufferSize = BufferPool::bufferSize;
    // The buffers of a file fetched over one connection, and the most of one fetched over several.
    static constexpr int bufferCount = 8;
    static constexpr int buffersPerLane = 4;
    static constexpr int mostBuffers = 40;

    // The buffers of one connection's run for a reader on another thread, as a Lane's are for the
    // event loop: what it appends is written from `from` on, in order. It may outlive the writer:
    // what it appends then is dropped.
    class QUARLO_CORE_EXPORT Intake
    {
    public:
        // A free buffer of bufferSize bytes to read into (the same one until it is appended),
        // waiting while every buffer waits to be written; nullptr once stopped.
        char *waitForBuffer();
        // Queues the first `size` bytes of the buffer that waitForBuffer() gave.
        void append(qint64 size);
        // From any thread: ends a wait in waitForBuffer(); after it no buffer is given and nothing
        // appended is written, so the writer can be closed at once. Other intakes go on.
        void stop();
        // Where the next bytes go: what was queued ends there.
        qint64 position() const;

        ~Intake();
        Intake(const Intake &) = delete;
        Intake &operator=(const Intake &) = delete;

    private:
        friend class PartWriter;
        Intake(std::shared_ptr<State> state, qint64 from) : m_state(std::move(state)), m_position(from) {}

        std::shared_ptr<State> m_state;
        int m_lent = -1;
        qint64 m_position;      // under the state's lock
        bool m_stopped = false; // under the state's lock
    };

    // The buffers of one connection's run of the file, on the event loop: what it appends is
    // written from `from` on, in order.
    class QUARLO_CORE_EXPORT Lane
    {
    public:
        // A free buffer to read into, or nullptr while every buffer waits to be written.
        char *buffer();
        // Queues the first `size` bytes of the buffer that buffer() gave, at position().
        void append(qint64 size);
        // Where the next bytes go.
        qint64 position() const { return m_position; }

        ~Lane();
        Lane(const Lane &) = delete;
        Lane &operator=(const Lane &) = delete;

    private:
        friend class PartWriter;
        Lane(std::shared_ptr<State> state, qint64 from) : m_state(std::move(state)), m_position(from) {}

        std::shared_ptr<State> m_state;
        int m_lent = -1;
        qint64 m_position;
    };

    explicit PartWriter(DiskHook hook = {}, FlushPolicy flush = FlushPolicy::platformDefault());
    // Never waits on the disk: after close() the thread has only to end; without it, work that is
    // still running finishes on its own thread, which then closes the files.
    ~PartWriter() override;
    PartWriter(const PartWriter &) = delete;
    PartWriter &operator=(const PartWriter &) = delete;

    // Runs `work(DiskFiles &)` on the writer's thread after everything handed over before it, and
    // completes here with its result, or throws what it threw.
    //
    // GCC 12 destroys some temporaries of a co_await expression twice: pass `work` as a named
    // object, and nothing here is handed to a coroutine as a temporary.
    template <typename Work>
    auto run(const Work &work) -> QCoro::Task<std::invoke_result_t<Work, DiskFiles &>>
    {
        using Result = std::invoke_result_t<Work, DiskFiles &>;
        if constexpr (std::is_void_v<Result>) {
            const std::function<void(DiskFiles &)> job = work;
            co_await runOnThread(job);
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            const std::function<void(DiskFiles &)> job = [result, work](DiskFiles &files) {
                result->emplace(work(files));
            };
            co_await runOnThread(job);
            co_return std::move(**result);
        }
    }

    // Asks for `progressed` once the next buffer is free again (after a lane gave none).
    void wakeOnProgress();
    // The buffers for a connection's bytes from `from` on, read on the event loop or, with an
    // intake, on a thread of its own.
    std::unique_ptr<Lane> lane(qint64 from);
    std::shared_ptr<Intake> intake(qint64 from);
    // Makes room for that many lanes or intakes filling buffers at once.
    void setLanes(int lanes);
    // The bytes the file holds as far as the writes have reached it (for a file that grows at its
    // end only, its length).
    qint64 length() const;
    // Throws the failure of a write, once there has been one.
    void throwIfFailed() const;
    // Closes the files once what is queued has been written, or at once, dropping the queued
    // bytes, when `discard`. Completes when the file is closed and its lock released.
    QCoro::Task<> close(bool discard);

Q_SIGNALS:
    void progressed(); // a buffer is free again, as asked by wakeOnProgress(), or a write failed
    void failed();     // a write failed

private:
    QCoro::Task<> runOnThread(const std::function<void(DiskFiles &)> &work);
    // Queues `work`, which completes `done` on the loop; false when no thread can run it.
    bool enqueue(const std::function<void(DiskFiles &)> &work, const Completion &done,
                 const std::shared_ptr<std::exception_ptr> &failure);
    // A turn of the disk pool for the work handed over, unless one has it already; false when
    // the pool has no thread and the system will make none. From any thread.
    static bool schedule(const std::shared_ptr<State> &state);
    void onProgress();

    std::shared_ptr<State> m_state;
    bool m_closed = false;
};

} // namespace quarlo
