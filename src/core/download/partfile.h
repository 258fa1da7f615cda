#pragma once

#include "quarlo_core_export.h"

#include <QCoroTask>
#include <QFile>
#include <QString>

namespace quarlo {

// Creates a folder and its missing parents; an existing folder is fine. Throws FileFailure.
void makeFolder(const QString &path);

// The temporary file of a running attempt, opened for appending. Every write reaches the system
// before it returns, so after any failure the file holds exactly the bytes written so far.
// Failures throw FileFailure with the system's description.
//
// An open PartFile holds an exclusive lock of the operating system on the file, so that two
// queues (also in two processes) never append to the same file; it ends with the close.
class QUARLO_CORE_EXPORT PartFile
{
public:
    enum class Open { locked, busy, missing, exists };

    // Opens a file that must exist. busy: another writer holds it (the file is left untouched);
    // missing: it is gone.
    Open openExisting(const QString &path);
    // Creates a file that must not exist yet. exists: someone else created it first.
    Open createNew(const QString &path);
    bool isOpen() const { return m_file.isOpen(); }
    qint64 size() const { return m_file.size(); }
    void write(const char *data, qint64 size);
    // Makes the written bytes durable (they survive a power cut) and closes the file. The file
    // must stay open until this has completed.
    QCoro::Task<> commit();
    void close() { m_file.close(); }

private:
    Open open(const QString &path, bool create);

    QFile m_file;
};

// Renames a complete temporary file to its final name, never replacing an existing file, and
// makes the rename durable where the system allows. Throws FileFailure.
void renameWithoutReplacing(const QString &from, const QString &to);

} // namespace quarlo
