#pragma once

#include "api/directlink.h"
#include "downloadjob.h"
#include "partfile.h"
#include "quarlo_core_export.h"
#include "storageconnection.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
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

    QCoro::Task<> run();

private:
    QCoro::Task<> prepare();
    QCoro::Task<> connectFollowingRedirects();
    // True when a body follows; false when the server confirmed that nothing is missing.
    bool checkResponse();
    QCoro::Task<> receive();
    QCoro::Task<> complete();

    // The queue's pause check, and that the queue still exists after a wait.
    void check() const;
    void setPhase(DownloadPhase phase);
    void takePartFile(PartFile::Open opened);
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
    PartFile m_file;
};

} // namespace quarlo
