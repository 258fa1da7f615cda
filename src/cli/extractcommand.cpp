#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "clienvironment.h"
#include "clioutput.h"
#include "commandcontext.h"
#include "commands.h"
#include "session/taskfollower.h"
#include "stoppolicy.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QObject>
#include <QStringList>

namespace quarlo::cli {

namespace {

// One extract or get: the share submitted, its task followed and shown as it goes, and what it
// came to.
class ExtractCommand
{
public:
    explicit ExtractCommand(CommandContext &context) : m_context(context) {}

    QCoro::Task<int> run();

private:
    void taskChanged();
    // The attempts that are new or read otherwise since they were last shown.
    void showAttempts(const TaskRecord &task);
    int stopped(const TaskRecord &task, const FeedbackDisplay &display);

    CommandContext &m_context;
    QStringList m_shownAttempts;
    QObject m_receiver; // the follower's signals reach the command while it lives
};

QCoro::Task<int> ExtractCommand::run()
{
    const CliOptions &options = m_context.options();
    CliOutput &output = m_context.output();
    TaskFollower &follower = m_context.follower();
    // Checked before anything is sent, with the program's own rules and texts.
    ShareLink share;
    QString code;
    try {
        share = parseShare(options.share, m_context.environment().network);
        code = selectExtractionCode(options.share, options.code, m_context.environment().network);
    } catch (const Failure &error) {
        throw InputError(error.text());
    }
    co_await m_context.login();
    QObject::connect(&follower, &TaskFollower::taskChanged, &m_receiver, [this] { taskChanged(); });
    // A poll that fails is reported and tried again at the next tick, as the program does.
    QObject::connect(&follower, &TaskFollower::pollFailed, &m_receiver, [this](const QString &reason) {
        if (!m_context.stop().requested())
            m_context.output().error(messages::pollFailed(visibleText(reason)));
    });
    co_await follower.submit(share.link, code);
    co_await m_context.untilSettled();

    const TaskRecord task = *follower.task();
    const FeedbackDisplay display = feedbackDisplay(task);
    if (task.statusClass() != TaskStatusClass::ready)
        co_return stopped(task, display);
    output.notice(display.heading);
    output.notice(display.chargeHint);
    const QString tid = task.tid().value_or(QStringLiteral("null"));
    // The list may have failed while the task was followed: it is asked for once more.
    if (follower.filesTid() != tid)
        co_await follower.reloadFiles();
    m_context.stop().check();
    const QList<FileEntry> files = follower.files();
    const bool get = options.command == Command::get;
    output.extractionReady(task, display, files, get);
    if (!get)
        co_return exitSuccess;
    if (files.isEmpty())
        throw ApiFailure(messages::noSuchFile());
    co_return co_await m_context.download(tid, files);
}

void ExtractCommand::taskChanged()
{
    const TaskRecord &task = *m_context.follower().task();
    // The task id as soon as there is one: with it, download picks the task up without a new
    // extraction.
    if (const std::optional<QString> tid = task.tid(); tid && m_context.choice().tid.isEmpty()) {
        m_context.choice().tid = *tid;
        m_context.output().taskKnown(*tid);
    }
    showAttempts(task);
}

void ExtractCommand::showAttempts(const TaskRecord &task)
{
    const QList<AttemptRow> rows = attemptRows(task);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const AttemptRow &row = rows.at(i);
        QString line = row.title + QStringLiteral(" · ") + row.statusText;
        if (row.reason && !row.reason->isEmpty())
            line += QStringLiteral("：") + *row.reason;
        if (i < m_shownAttempts.size() && m_shownAttempts.at(i) == line)
            continue;
        if (i < m_shownAttempts.size())
            m_shownAttempts[i] = line;
        else
            m_shownAttempts.append(line);
        m_context.output().attemptChanged({i + 1, row, extractionLine(task.attempts().at(i).line), line});
    }
}

int ExtractCommand::stopped(const TaskRecord &task, const FeedbackDisplay &display)
{
    CliOutput &output = m_context.output();
    output.error(display.heading);
    QString message = display.heading;
    if (display.failureBlock) {
        message = display.failureMessage;
        output.error(visibleText(display.failureMessage));
        output.error(messages::contactMerchant());
    } else if (const QString notice = stopNotice(task); !notice.isEmpty()) {
        message = notice;
        output.error(visibleText(notice));
    }
    output.error(display.chargeHint);
    output.error(QStringLiteral("任务 ") + visibleText(task.tid().value_or(QStringLiteral("null"))));
    output.extractionStopped(task, display, message);
    m_context.choice().endError = message;
    return exitFailure;
}

} // namespace

QCoro::Task<int> extractCommand(CommandContext &context)
{
    ExtractCommand command(context);
    co_return co_await command.run();
}

} // namespace quarlo::cli
