#pragma once

#include "download/disk/partwriter.h"
#include "quarlo_core_export.h"
#include "ratelimiter.h"
#include "storageconnection.h"

#include <QObject>
#include <QThread>
#include <chrono>
#include <exception>
#include <memory>

namespace quarlo {

class WorkThread;

// Reads a response's body on a thread of its own, straight into the writer's buffers: decrypting
// dozens of fast connections on the event loop kept it busy for tens of milliseconds at a time,
// while here each connection is decrypted by its own thread, beside its writer's, on every core.
//
// The reader hands a buffer to the writer when it is full, or once its first bytes have waited
// `handOverDelay`; when every buffer waits to be written it waits too, and the socket is not read
// (back-pressure). It ends with the body, with a failure, or at stop(); `ended` then comes on the
// event loop, where everything else about the download stays.
//
// A thread per body rather than a few threads that serve every socket: those would need reads that
// never wait (the sockets in epoll, and OpenSSL's bytes already read from a socket drained first,
// since epoll does not see them), timers of their own for the stall limit, the hand-over delay and
// the wait that gathers packets, a free buffer announced to them by the writer where this thread
// waits for one, and a stop that waits until the serving thread lets go of the body, as the
// destructor now waits for this thread.
//
// At most `mostReaders` exist at once (counted until each has ended): a body that comes while
// that many read is read on the event loop instead, so that the engine's threads stay bounded
// however many large files run at once.
class QUARLO_CORE_EXPORT BodyPump : public QObject
{
    Q_OBJECT

public:
    struct Settings {
        qint64 expected = 0;                         // body bytes that may come, at most
        std::chrono::milliseconds stallLimit{30000}; // without a byte while waiting for the socket
        std::chrono::milliseconds handOverDelay{10};
        std::shared_ptr<RateLimiter> limiter; // shared by every transfer of the queue, or none
    };

    static constexpr int mostReaders = 32;
    // Whether a reader may start now. On the event loop, where readers are started.
    static bool hasRoom();

    BodyPump(std::unique_ptr<BodySource> body, std::shared_ptr<PartWriter::Intake> intake,
             const Settings &settings);
    // Stops the reader, which ends on its own: nothing of this object is touched after it.
    ~BodyPump() override;
    BodyPump(const BodyPump &) = delete;
    BodyPump &operator=(const BodyPump &) = delete;

    // The reader stops at once; `ended` follows.
    void stop();

    bool hasEnded() const { return m_ended; }
    // Once ended: the bytes handed to the writer, every one of them;
    qint64 accepted() const;
    // whether the body came whole;
    bool isComplete() const;
    // and what ended it otherwise, unless it was stopped.
    std::exception_ptr failure() const;

Q_SIGNALS:
    void ended();

private:
    struct Reader;

    std::shared_ptr<Reader> m_reader; // shared with the thread, which may end after this object
    std::unique_ptr<WorkThread> m_thread;
    bool m_ended = false;
};

} // namespace quarlo
