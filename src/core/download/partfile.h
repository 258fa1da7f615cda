#pragma once

#include <QCoroTask>
#include <QFile>
#include <QString>

namespace quarlo {

// Creates a folder and its missing parents; an existing folder is fine. Throws FileFailure.
void makeFolder(const QString &path);

// The temporary file of a running attempt, opened for appending. Every write reaches the system
// before it returns, so after any failure the file holds exactly the bytes written so far.
// Failures throw FileFailure with the system's description.
class PartFile
{
public:
    void openForAppend(const QString &path);
    void write(const char *data, qint64 size);
    // Makes the written bytes durable (they survive a power cut) and closes the file. The file
    // must stay open until this has completed.
    QCoro::Task<> commit();
    void close() { m_file.close(); }

private:
    QFile m_file;
};

// Renames a complete temporary file to its final name, never replacing an existing file, and
// makes the rename durable where the system allows. Throws FileFailure.
void renameWithoutReplacing(const QString &from, const QString &to);

} // namespace quarlo
