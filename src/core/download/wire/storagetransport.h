#pragma once

#include "errors.h"
#include "quarlo_core_export.h"

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <memory>

namespace quarlo {

// The rest of a transport's stream, read on a thread of its own: one reading thread at a time, and
// interrupt() from any thread.
class QUARLO_CORE_EXPORT DetachedStream
{
public:
    static constexpr qint64 end = -1;
    static constexpr std::chrono::milliseconds gatherTime{20};

    virtual ~DetachedStream() = default;
    // Decrypted bytes, at most `size`, waiting up to `wait` for them: their number; 0 when none
    // came in that time or the stream was interrupted; `end` once the server closed the stream and
    // every byte before the close has been read. Throws NetworkFailure when the stream fails.
    //
    // `due`: bytes the caller knows are still to come (0 when it cannot tell). A stream may then
    // let up to gatherTime pass to take in a larger part of them at once, rather than wake for
    // every packet that arrives; it never waits for more than are due.
    virtual qint64 read(char *data, qint64 size, std::chrono::milliseconds wait, qint64 due) = 0;
    // Ends a wait in read() at once, and every read after it returns 0 at once.
    virtual void interrupt() = 0;
    virtual bool isInterrupted() const = 0;
};

// The encrypted byte stream under one storage request: connects, verifies the server's
// certificate for the host before anything is sent, writes the request and hands over what
// arrives. A failure is reported once, from the event loop, never from inside a call; after it,
// or after abort(), the transport stays quiet.
class QUARLO_CORE_EXPORT StorageTransport : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Connects to host:port; `encrypted` follows once the certificate is verified for `host`.
    virtual void open(const QString &host, quint16 port) = 0;
    // Once encrypted: sends `bytes`; `sent` follows when all of them have reached the socket.
    virtual void send(const QByteArray &bytes) = 0;
    // Decrypted bytes that have arrived, at most `size`; 0 when none are there now, and then
    // `readyRead` comes when more arrive or the stream ends.
    virtual qint64 read(char *data, qint64 size) = 0;
    // The server closed the stream and every byte before the close has been read.
    virtual bool atEnd() const = 0;
    // Closes the connection at once. A stream that was detached is interrupted; it closes when its
    // reader lets it go.
    virtual void abort() = 0;
    // Hands the rest of the stream over to be read on another thread, or gives nullptr where the
    // transport reads only on the event loop. After it the transport reads nothing itself.
    virtual std::shared_ptr<DetachedStream> detach() { return nullptr; }

Q_SIGNALS:
    void encrypted();
    void sent();
    void readyRead();
    void failed(quarlo::NetworkFailure::Kind kind, const QString &message);
};

} // namespace quarlo
