/*
 * Writes a run's events as lines of text through the shared TerminalWriter. Lines fall into three
 * kinds: errors and results are printed in every mode, while notices are dropped when quiet. Job
 * events go to a DownloadProgress that exists only after downloadStarting in a run that is not
 * quiet; until then they are ignored.
 */
#include "textoutput.h"

#include "sizelabel.h"
#include "terminalwriter.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QStringList>

namespace quarlo::cli {

namespace {

// fid, size and name, between tabs.
QString fileLine(const FileEntry &file)
{
    // Each field is cleaned before the tabs are added, because terminalLine takes every tab in the
    // line as a column separator. A file without a name still gets its third column, left empty.
    return visibleText(file.fid()) + QLatin1Char('\t') + sizeLabel(double(file.sizeBytes())) +
           QLatin1Char('\t') + visibleText(file.name().value_or(QString()));
}

} // namespace

TextOutput::TextOutput(TerminalWriter &writer, bool quiet, std::function<ConsoleSize()> terminalSize,
                       DownloadProgress::Timing timing)
    : m_writer(writer), m_quiet(quiet), m_terminalSize(std::move(terminalSize)), m_timing(timing)
{
}

TextOutput::~TextOutput() = default;

void TextOutput::error(const QString &line)
{
    m_writer.printError(line);
}

void TextOutput::notice(const QString &line)
{
    if (!m_quiet)
        m_writer.printLine(line);
}

void TextOutput::result(const QString &line)
{
    m_writer.printLine(line);
}

void TextOutput::taskKnown(const QString &tid)
{
    result(QStringLiteral("任务号：") + visibleText(tid));
}

void TextOutput::attemptChanged(const AttemptReport &attempt)
{
    notice(visibleText(attempt.text));
}

void TextOutput::extractionStopped(const TaskRecord &, const FeedbackDisplay &, const QString &)
{
    // Told as errors already.
}

void TextOutput::extractionReady(const TaskRecord &task, const FeedbackDisplay &,
                                 const QList<FileEntry> &files, bool downloadFollows)
{
    // The heading is a result in both cases, so a quiet get prints it without the file lines,
    // while a quiet extract prints both. A task without a tid shows the word null.
    result(QStringLiteral("任务 %1 · %2 个文件")
               .arg(visibleText(task.tid().value_or(QStringLiteral("null"))))
               .arg(files.size()));
    // The files are what extract prints them for; get goes on to download them.
    for (const FileEntry &file : files)
        downloadFollows ? notice(fileLine(file)) : result(fileLine(file));
}

void TextOutput::fileList(const QList<FileEntry> &files)
{
    for (const FileEntry &file : files)
        result(fileLine(file));
}

void TextOutput::history(const QList<HistoryEntry> &entries)
{
    for (const HistoryEntry &entry : entries) {
        const HistoryRow row = historyRow(entry);
        // An entry whose tid has no scalar text simply starts with its title, so the number of
        // parts varies between three and four.
        QStringList parts;
        // The id first, for download <tid>.
        if (const std::optional<QString> tid = entry.tid().scalarText())
            parts.append(QStringLiteral("任务 ") + visibleText(*tid));
        parts << visibleText(row.title) << visibleText(row.statusLine) << visibleText(row.lineLabel);
        result(parts.join(QStringLiteral(" · ")));
    }
    // Sent as a result, so an empty history still prints a line when quiet.
    if (entries.isEmpty())
        result(messages::noHistory());
}

void TextOutput::card(const CardInfo &card)
{
    // The lines of the card panel, as the login answer has them.
    result(visibleText(messages::cardQuota(card)));
    if (const QString expiry = messages::cardExpiry(card); !expiry.isEmpty())
        result(expiry);
}

void TextOutput::downloadStarting(const QString &, const QString &folder, const QList<FileEntry> &)
{
    // Must run before the first job event, since the handlers below skip jobs while m_progress is
    // null. Each call replaces the earlier progress object.
    if (!m_quiet)
        m_progress = std::make_unique<DownloadProgress>(m_writer, m_terminalSize, m_timing);
    notice(messages::savedTo(visibleText(folder)));
}

void TextOutput::jobAdded(const DownloadJob &job)
{
    if (m_progress)
        m_progress->jobAdded(job);
}

void TextOutput::jobStateChanged(const DownloadJob &job)
{
    if (m_progress)
        m_progress->jobStateChanged(job);
}

void TextOutput::jobProgressed(const DownloadJob &job)
{
    if (m_progress)
        m_progress->jobProgressed(job);
}

void TextOutput::jobsFinished()
{
    if (m_progress)
        m_progress->finish();
}

void TextOutput::downloadEnded(const QString &, const JobTally &tally)
{
    // Printed even when quiet. With total 5, done 3 and failed 1, the line counts 3 saved, 1
    // failed and 1 unfinished; a zero failed or unfinished count is left out.
    result(summaryLine(tally));
}

void TextOutput::runEnded(int, const std::optional<QString> &, const std::optional<QString> &)
{
    // Everything has been said: the exit code tells the rest.
}

} // namespace quarlo::cli
