#pragma once

#include "api/directlink.h"
#include "download/disk/partwriter.h"
#include "download/wire/bodypump.h"
#include "download/wire/storageconnection.h"
#include "downloadjob.h"
#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <memory>

namespace quarlo {

class DownloadQueue;
class StopSignal;

// One attempt to download a job's file: continue the temporary file from its length, follow
// redirects by hand on the storage domain only, accept exactly the missing bytes, append them as
// they arrive and rename the complete file.
//
// It never retries and never starts over from byte 0: every problem ends it with an error, and
// the queue decides on another attempt. The destructor is the clean-up that runs however the
// attempt ends.
class QUARLO_CORE_EXPORT TransferAttempt
{
public:
    // stop: comes when the job's run stops; the link lookup is given up then.
    TransferAttempt(DownloadQueue &queue, DownloadJob &job, StopSignal &stop);
    ~TransferAttempt();
    TransferAttempt(const TransferAttempt &) = delete;
    TransferAttempt &operator=(const TransferAttempt &) = delete;

    // Ends only once the temporary file is closed and its lock released, so that the next attempt
    // finds it free.
    QCoro::Task<> run();

private:
    QCoro::Task<> steps();
    QCoro::Task<> prepare();
    QCoro::Task<> connectFollowingRedirects();
    // True when a body follows; false when the server confirmed that nothing is missing.
    bool checkResponse();
    QCoro::Task<> receive();
    // The body on a thread of its own, where the connection can hand it over.
    QCoro::Task<> pump(std::unique_ptr<BodySource> body);
    QCoro::Task<> complete();

    // The queue's pause check, and that the queue still exists after a wait.
    void check() const;
    void setPhase(DownloadPhase phase);
    // Gives the buffer being filled to the writer.
    void handOver();
    // Takes in what the writer has written: `received`, `transferred` and the speed.
    void onWritten();
    QCoro::Task<> awaitHead();
    void open(const QUrl &url);
    void closeConnection();

    DownloadQueue &m_queue;
    DownloadJob &m_job;
    StopSignal &m_stop;
    const std::shared_ptr<bool> m_queueAlive;
    const qint64 m_size;
    const QSslConfiguration m_tls;
    DirectLink m_link;
    StorageConnection::Headers m_headers;
    QPointer<StorageConnection> m_connection;
    const QString m_folder;
    const QString m_partName;
    const QString m_targetName;
    qint64 m_accepted = 0;                      // body bytes read and handed to the writer
    FileStep m_fileStep = FileStep::openFolder; // the disk work under way, for a failure's place
    bool m_alreadySaved = false;                // the final file was there, whole: nothing to fetch
    qint64 m_filled = 0; // body bytes read into the writer's buffer, not handed over yet
    std::chrono::steady_clock::time_point m_filledSince;
    std::chrono::steady_clock::time_point m_windowStart;
    qint64 m_windowBytes = 0;
    PartWriter m_writer;
    std::unique_ptr<BodyPump> m_pump; // stopped before the writer goes
    Completion m_turn;                // complete once this attempt has asked for its link, or ended
    const Completion m_previousTurn;  // that of the attempt that began before this one
};

} // namespace quarlo
