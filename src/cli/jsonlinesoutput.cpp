/*
 * Writes the run's events as JSON objects through a line writer, while errors go to the terminal
 * writer as text. The calls of a download build on each other: downloadStarting announces the task
 * and creates the per-file report, the job calls feed that report, jobsFinished closes it,
 * downloadEnded prepares the summary and runEnded writes it. Job calls that come before a report
 * exists are dropped.
 */
#include "jsonlinesoutput.h"

#include "progressrender.h"
#include "terminalwriter.h"

#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>

namespace quarlo::cli {

namespace {

QString attemptStatusName(AttemptStatus status)
{
    switch (status) {
    case AttemptStatus::running:
        break;
    case AttemptStatus::ready:
        return QStringLiteral("ready");
    case AttemptStatus::submitted:
        return QStringLiteral("submitted");
    case AttemptStatus::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("running");
}

// Absent text becomes a JSON null, while text that is present but empty stays an empty string, so
// a reader can tell the two apart.
QJsonValue orNull(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue();
}

// The service's own fid, size and name of each file.
QJsonArray filesJson(const QList<FileEntry> &files)
{
    QJsonArray list;
    for (const FileEntry &file : files) {
        list.append(QJsonObject{{QStringLiteral("fid"), file.fid()},
                                {QStringLiteral("size"), file.sizeBytes()},
                                {QStringLiteral("name"), orNull(file.name())}});
    }
    return list;
}

// The members that a stopped and a ready extraction share; each caller adds its own message. The
// ready member is a boolean taken from the status class, so a reader need not interpret the status
// text.
QJsonObject extractionJson(const TaskRecord &task, const FeedbackDisplay &display)
{
    QJsonObject extraction = jsonEvent(QStringLiteral("extraction"));
    extraction.insert(QStringLiteral("tid"), orNull(task.tid()));
    extraction.insert(QStringLiteral("status"), orNull(task.statusText()));
    extraction.insert(QStringLiteral("ready"), task.statusClass() == TaskStatusClass::ready);
    extraction.insert(QStringLiteral("heading"), display.heading);
    extraction.insert(QStringLiteral("charge_hint"), display.chargeHint);
    return extraction;
}

// One task of the history: its members as the service gave them (strings and numbers; null for
// anything else), the extraction line named as the screens name it.
QJsonObject historyJson(const HistoryEntry &entry)
{
    QJsonObject event = jsonEvent(QStringLiteral("history"));
    event.insert(QStringLiteral("tid"), orNull(entry.tid().scalarText()));
    event.insert(QStringLiteral("link"), orNull(entry.link().scalarText()));
    event.insert(QStringLiteral("status"), orNull(entry.status().scalarText()));
    event.insert(QStringLiteral("file_count"), entry.fileCount().scalar());
    const QString line = extractionLine(entry.lineName());
    // The member is present in each history event: an empty name is written as null, not as an
    // empty string.
    event.insert(QStringLiteral("line"), line.isEmpty() ? QJsonValue() : QJsonValue(line));
    return event;
}

} // namespace

// The device is kept beside the line writer that also uses it, because fileList writes a whole
// document to it directly.
JsonLinesOutput::JsonLinesOutput(TerminalWriter &writer, QIODevice *output,
                                 std::chrono::milliseconds progressPeriod, bool withProgress, bool endLines)
    : m_writer(writer), m_output(output), m_lines(output), m_progressPeriod(progressPeriod),
      m_withProgress(withProgress), m_endLines(endLines)
{
}

JsonLinesOutput::~JsonLinesOutput() = default;

void JsonLinesOutput::error(const QString &line)
{
    m_writer.printError(line);
}

void JsonLinesOutput::notice(const QString &)
{
    // For people only.
}

void JsonLinesOutput::taskKnown(const QString &tid)
{
    // Once: as soon as the service gives it (get, extract) or the download starts on it.
    if (m_taskAnnounced)
        return;
    m_taskAnnounced = true;
    QJsonObject task = jsonEvent(QStringLiteral("task"));
    task.insert(QStringLiteral("tid"), tid);
    m_lines.write(task);
}

void JsonLinesOutput::attemptChanged(const AttemptReport &attempt)
{
    if (!m_withProgress)
        return;
    QJsonObject event = jsonEvent(QStringLiteral("attempt"));
    event.insert(QStringLiteral("index"), attempt.number);
    event.insert(QStringLiteral("line"), attempt.lineLabel);
    event.insert(QStringLiteral("status"), attemptStatusName(attempt.row.status));
    event.insert(QStringLiteral("text"), attempt.row.statusText);
    event.insert(QStringLiteral("reason"), orNull(attempt.row.reason));
    m_lines.write(event);
}

void JsonLinesOutput::extractionStopped(const TaskRecord &task, const FeedbackDisplay &display,
                                        const QString &message)
{
    QJsonObject extraction = extractionJson(task, display);
    extraction.insert(QStringLiteral("message"), message);
    m_lines.write(extraction);
}

void JsonLinesOutput::extractionReady(const TaskRecord &task, const FeedbackDisplay &display,
                                      const QList<FileEntry> &files, bool)
{
    QJsonObject extraction = extractionJson(task, display);
    // Null rather than left out, so a reader finds the message member in both kinds of extraction
    // event.
    extraction.insert(QStringLiteral("message"), QJsonValue());
    extraction.insert(QStringLiteral("files"), filesJson(files));
    m_lines.write(extraction);
}

void JsonLinesOutput::fileList(const QList<FileEntry> &files)
{
    // Goes past the line writer, which takes an object with an event member, whereas this document
    // is a bare array. With no files the empty array is still written.
    m_output->write(jsonLine(QJsonDocument(filesJson(files))));
}

void JsonLinesOutput::history(const QList<HistoryEntry> &entries)
{
    // An empty history writes no line at all.
    for (const HistoryEntry &entry : entries)
        m_lines.write(historyJson(entry));
}

void JsonLinesOutput::card(const CardInfo &)
{
    // The card command has no --json.
}

void JsonLinesOutput::downloadStarting(const QString &tid, const QString &, const QList<FileEntry> &files)
{
    // Puts the task line ahead of the first file line. If the tid was announced earlier in the
    // run, this call writes nothing.
    taskKnown(tid);
    QHash<QString, QJsonValue> names;
    // Keyed by fid, which is how the report looks up a job's name. If a fid occurs twice, the
    // later entry's name wins.
    for (const FileEntry &entry : files)
        names.insert(entry.fid(), orNull(entry.name()));
    // A further download would replace the report, and the old one's timer would go with it.
    m_files = std::make_unique<JsonReport>(m_lines, std::move(names), m_progressPeriod, m_withProgress);
}

void JsonLinesOutput::jobAdded(const DownloadJob &job)
{
    if (m_files)
        m_files->jobAdded(job);
}

void JsonLinesOutput::jobStateChanged(const DownloadJob &job)
{
    if (m_files)
        m_files->jobStateChanged(job);
}

// Nothing needs recording here, since the report's timer reads the received bytes and the speed
// from the job itself.
void JsonLinesOutput::jobProgressed(const DownloadJob &)
{
    // The progress lines come at their own pace.
}

void JsonLinesOutput::jobsFinished()
{
    // The report stays in place after this. Its own finished flag makes it ignore job calls that
    // still arrive, and a second finish() does nothing.
    if (m_files)
        m_files->finish();
}

void JsonLinesOutput::downloadEnded(const QString &tid, const JobTally &tally)
{
    QJsonObject summary = jsonEvent(QStringLiteral("summary"));
    summary.insert(QStringLiteral("tid"), tid);
    summary.insert(QStringLiteral("total"), tally.total);
    summary.insert(QStringLiteral("done"), tally.done);
    summary.insert(QStringLiteral("failed"), tally.failed);
    summary.insert(QStringLiteral("unfinished"), tally.unfinished());
    summary.insert(QStringLiteral("received"), tally.received);
    summary.insert(QStringLiteral("size"), tally.size);
    // Held as an object so that runEnded only has to add the exit code. A second call would
    // replace the first summary.
    m_summary = summary;
}

void JsonLinesOutput::runEnded(int exitCode, const std::optional<QString> &error,
                               const std::optional<QString> &resume)
{
    if (!m_endLines)
        return;
    // Written only now: the exit code it carries is the one the program ends with.
    if (m_summary) {
        m_summary->insert(QStringLiteral("exit_code"), exitCode);
        m_lines.write(*m_summary);
    }
    // A run without an error has the summary as its last line, if there was a download. Otherwise
    // the error line comes last and carries the same exit code, so it can be read on its own.
    if (!error)
        return;
    QJsonObject event = jsonEvent(QStringLiteral("error"));
    event.insert(QStringLiteral("message"), *error);
    // Left out altogether when there is no command to resume with, unlike the members that turn
    // null.
    if (resume)
        event.insert(QStringLiteral("resume_command"), *resume);
    event.insert(QStringLiteral("exit_code"), exitCode);
    m_lines.write(event);
}

} // namespace quarlo::cli
