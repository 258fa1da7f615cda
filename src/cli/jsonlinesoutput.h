#pragma once

#include "clioutput.h"
#include "jsonreport.h"

#include <QJsonObject>
#include <chrono>
#include <memory>
#include <optional>

class QIODevice;

namespace quarlo::cli {

class TerminalWriter;

// The output of --json for programs: the events of the run as JSON lines on the standard output
// (see JsonLineWriter), the file list of the files command as the one JSON document it has always
// been. People still read the errors on the standard error.
class JsonLinesOutput : public CliOutput
{
public:
    // withProgress false (-q) leaves the attempt and progress lines out. endLines false (the
    // files command) writes nothing of the run's end: its output is one document.
    JsonLinesOutput(TerminalWriter &writer, QIODevice *output, std::chrono::milliseconds progressPeriod,
                    bool withProgress, bool endLines);
    ~JsonLinesOutput() override;

    void error(const QString &line) override;
    void notice(const QString &line) override;
    void taskKnown(const QString &tid) override;
    void attemptChanged(const AttemptReport &attempt) override;
    void extractionStopped(const TaskRecord &task, const FeedbackDisplay &display,
                           const QString &message) override;
    void extractionReady(const TaskRecord &task, const FeedbackDisplay &display,
                         const QList<FileEntry> &files, bool downloadFollows) override;
    void fileList(const QList<FileEntry> &files) override;
    void history(const QList<HistoryEntry> &entries) override;
    void card(const CardInfo &card) override;
    void downloadStarting(const QString &tid, const QString &folder, const QList<FileEntry> &files) override;
    void jobAdded(const DownloadJob &job) override;
    void jobStateChanged(const DownloadJob &job) override;
    void jobProgressed(const DownloadJob &job) override;
    void jobsFinished() override;
    void downloadEnded(const QString &tid, const JobTally &tally) override;
    void runEnded(int exitCode, const std::optional<QString> &error,
                  const std::optional<QString> &resume) override;

private:
    TerminalWriter &m_writer;
    QIODevice *m_output;
    JsonLineWriter m_lines;
    std::chrono::milliseconds m_progressPeriod;
    bool m_withProgress;
    bool m_endLines;
    bool m_taskAnnounced = false;
    std::unique_ptr<JsonReport> m_files; // while a download runs
    // The summary of the downloads, written once the exit code is known.
    std::optional<QJsonObject> m_summary;
};

} // namespace quarlo::cli
