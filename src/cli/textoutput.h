#pragma once

#include "clioutput.h"
#include "downloadprogress.h"

#include <functional>
#include <memory>

namespace quarlo::cli {

class TerminalWriter;

// The output for people: lines of text, the download's live report, and the results (a task id, a
// list, the summary) on the standard output; -q leaves out all but the results and the errors.
class TextOutput : public CliOutput
{
public:
    TextOutput(TerminalWriter &writer, bool quiet, std::function<ConsoleSize()> terminalSize,
               DownloadProgress::Timing timing);
    ~TextOutput() override;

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
    // What the command is run for: printed even with -q.
    void result(const QString &line);

    TerminalWriter &m_writer;
    bool m_quiet;
    std::function<ConsoleSize()> m_terminalSize;
    DownloadProgress::Timing m_timing;
    std::unique_ptr<DownloadProgress> m_progress; // while a download runs, without -q
};

} // namespace quarlo::cli
