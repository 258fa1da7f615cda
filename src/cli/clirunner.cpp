#include "clirunner.h"

#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "async/anysignal.h"
#include "download/savelayout.h"
#include "errors.h"
#include "handoff/downloadhandoff.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "sizelabel.h"
#include "text/messages.h"
#include "text/visibletext.h"
#include "verboselog.h"

#include <QDir>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace quarlo::cli {

namespace {

// Ends whatever the run was waiting for once the user has pressed Ctrl-C.
class Interrupted : public Failure
{
public:
    Interrupted() : Failure(QStringLiteral("已中断")) {}
};

// Input that is refused before anything is sent: a usage error of the command line.
class InputError : public Failure
{
public:
    using Failure::Failure;
};

} // namespace

CliRunner::CliRunner(CliEnvironment environment, QIODevice *output, QIODevice *errors, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)), m_output(output), m_errors(errors),
      m_writer(output, errors, m_environment.terminal)
{
    if (!m_environment.documentsFolder)
        m_environment.documentsFolder = quarlo::documentsFolder;
}

CliRunner::~CliRunner()
{
    // The progress display reads the queue's jobs: it goes first.
    m_progress.reset();
    m_follower.reset();
    m_session.reset();
}

DownloadQueue *CliRunner::queue() const
{
    return m_session ? m_session->queue() : nullptr;
}

QCoro::Task<int> CliRunner::run(CliOptions options)
{
    m_options = std::move(options);
    std::optional<VerboseLog> verbose;
    if (m_options.verbose)
        verbose.emplace(*this);
    int code = exitFailure;
    std::optional<QString> failure;
    bool usage = false;
    try {
        m_session = std::make_unique<ServiceSession>(std::make_shared<NetdiskApi>(
            m_environment.network.serviceRoot, m_environment.network, m_environment.apiTimings));
        m_follower = std::make_unique<TaskFollower>(m_environment.pollPeriod);
        m_follower->setApi(&m_session->api());
        code = co_await runCommand();
    } catch (const InputError &error) {
        failure = error.text();
        usage = true;
    } catch (...) {
        failure = currentErrorText();
    }
    co_await shutdown();
    qCDebug(lcCli) << "session closed" << (m_interrupted ? "after an interruption" : "");
    if (m_interrupted) {
        err(queue() && !queue()->jobs().isEmpty()
                ? QStringLiteral("已中断：下载已暂停，临时文件已保留，再次运行同一命令即可继续")
                : QStringLiteral("已中断"));
        co_return exitInterrupted;
    }
    if (failure) {
        err(*failure);
        co_return usage ? exitUsage : exitFailure;
    }
    co_return code;
}

QCoro::Task<> CliRunner::shutdown()
{
    if (!m_session)
        co_return;
    m_follower->close();
    // The display's last frame shows the jobs as the closed queue left them.
    m_session->shutDown([this] {
        if (m_progress)
            m_progress->finish();
    });
    co_await m_session->shutDownFinished();
}

void CliRunner::interrupt()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    if (m_follower)
        m_follower->close();
    Q_EMIT interruptRequested();
    if (queue()) {
        // Pauses every running job; its .part stays for the next run. The run's own wait for the
        // queue ends with it, and shutdown() then sends what telemetry waits.
        queue()->close();
    } else if (m_session) {
        // Nothing of the service is worth waiting for: a call in flight fails at once.
        m_session->api().close();
    }
}

QCoro::Task<int> CliRunner::runCommand()
{
    switch (m_options.command) {
    case Command::extract:
    case Command::get:
        co_return co_await extractCommand();
    case Command::files:
        co_return co_await filesCommand();
    case Command::download:
        co_return co_await downloadCommand();
    case Command::open:
        co_return co_await openCommand();
    case Command::history:
        co_return co_await historyCommand();
    }
    co_return exitFailure;
}

QCoro::Task<> CliRunner::login()
{
    qCDebug(lcCli) << "logging in";
    co_await m_session->logIn(m_options.card);
    if (m_interrupted)
        throw Interrupted();
}

QCoro::Task<int> CliRunner::extractCommand()
{
    // Checked before anything is sent, with the program's own rules and texts.
    ShareLink share;
    QString code;
    try {
        share = parseShare(m_options.share, m_environment.network);
        code = selectExtractionCode(m_options.share, m_options.code, m_environment.network);
    } catch (const Failure &error) {
        throw InputError(error.text());
    }
    co_await login();
    connect(m_follower.get(), &TaskFollower::taskChanged, this, &CliRunner::printAttempts);
    // A poll that fails is reported and tried again at the next tick, as the program does.
    connect(m_follower.get(), &TaskFollower::pollFailed, this, [this](const QString &reason) {
        if (!m_interrupted)
            err(messages::pollFailed(visibleText(reason)));
    });
    co_await m_follower->submit(share.link, code);
    co_await untilSettled();

    const TaskRecord task = *m_follower->task();
    const FeedbackDisplay display = feedbackDisplay(task);
    const QString tid = task.tid().value_or(QStringLiteral("null"));
    if (task.statusClass() != TaskStatusClass::ready) {
        err(display.heading);
        if (display.failureBlock) {
            err(visibleText(display.failureMessage));
            err(messages::contactMerchant());
        } else if (const QString notice = stopNotice(task); !notice.isEmpty()) {
            err(visibleText(notice));
        }
        err(display.chargeHint);
        err(QStringLiteral("任务 ") + visibleText(tid));
        co_return exitFailure;
    }
    out(display.heading);
    out(display.chargeHint);
    // The list may have failed while the task was followed: it is asked for once more.
    if (m_follower->filesTid() != tid)
        co_await m_follower->reloadFiles();
    if (m_interrupted)
        throw Interrupted();
    const QList<FileEntry> files = m_follower->files();
    result(QStringLiteral("任务 %1 · %2 个文件").arg(visibleText(tid)).arg(files.size()));
    printFiles(files);
    if (m_options.command != Command::get)
        co_return exitSuccess;
    if (files.isEmpty())
        throw ApiFailure(messages::noSuchFile());
    m_tid = tid;
    m_selected = files;
    co_return co_await downloadSelected();
}

QCoro::Task<> CliRunner::untilSettled()
{
    if (m_interrupted)
        throw Interrupted();
    while (m_follower->isRunning()) {
        co_await AnySignal()
            .on(m_follower.get(), &TaskFollower::settled)
            .on(this, &CliRunner::interruptRequested);
        if (m_interrupted)
            throw Interrupted();
    }
}

void CliRunner::printAttempts()
{
    const QList<AttemptRow> rows = attemptRows(*m_follower->task());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const AttemptRow &row = rows.at(i);
        QString line = row.title + QStringLiteral(" · ") + row.statusText;
        if (row.reason && !row.reason->isEmpty())
            line += QStringLiteral("：") + *row.reason;
        line = visibleText(line);
        if (i < m_printedAttempts.size() && m_printedAttempts.at(i) == line)
            continue;
        if (i < m_printedAttempts.size())
            m_printedAttempts[i] = line;
        else
            m_printedAttempts.append(line);
        out(line);
    }
}

void CliRunner::printFiles(const QList<FileEntry> &files)
{
    for (const FileEntry &file : files) {
        const QString line = visibleText(file.fid()) + QLatin1Char('\t') +
                             sizeLabel(double(file.sizeBytes())) + QLatin1Char('\t') +
                             visibleText(file.name().value_or(QString()));
        // The files are what extract and files print them for; get goes on to download them.
        m_options.command == Command::get ? out(line) : result(line);
    }
}

QCoro::Task<int> CliRunner::filesCommand()
{
    co_await login();
    const QList<FileEntry> files = co_await m_session->api().taskFiles(m_options.tid);
    if (m_interrupted)
        throw Interrupted();
    if (!m_options.json) {
        printFiles(files);
        co_return exitSuccess;
    }
    QJsonArray list;
    for (const FileEntry &file : files) {
        list.append(
            QJsonObject{{QStringLiteral("fid"), file.fid()},
                        {QStringLiteral("size"), file.sizeBytes()},
                        {QStringLiteral("name"), file.name() ? QJsonValue(*file.name()) : QJsonValue()}});
    }
    m_output->write(jsonLine(QJsonDocument(list)));
    co_return exitSuccess;
}

QCoro::Task<int> CliRunner::downloadCommand()
{
    co_await login();
    const QList<FileEntry> files = co_await m_session->api().taskFiles(m_options.tid);
    if (m_interrupted)
        throw Interrupted();
    m_tid = m_options.tid;
    m_selected = namedFiles(files, m_options.fids);
    co_return co_await downloadSelected();
}

QCoro::Task<int> CliRunner::openCommand()
{
    std::optional<DownloadHandoff> parsed;
    try {
        // The link as the program takes it from its command line.
        parsed = DownloadHandoff::parse(QUrl(m_options.link));
    } catch (const Failure &error) {
        throw InputError(error.text());
    }
    const DownloadHandoff handoff = *parsed;
    co_await login();
    const std::optional<QList<FileEntry>> chosen = co_await m_follower->takeHandoff(handoff);
    if (m_interrupted || !chosen)
        throw Interrupted();
    out(messages::handoffStarted(chosen->size()));
    m_tid = handoff.tid();
    m_selected = *chosen;
    co_return co_await downloadSelected();
}

QCoro::Task<int> CliRunner::historyCommand()
{
    co_await login();
    const QJsonArray items = co_await m_session->api().history();
    if (m_interrupted)
        throw Interrupted();
    int shown = 0;
    for (const HistoryRow &row : historyRows(items)) {
        QStringList parts{visibleText(row.title)};
        for (const QString &line : row.subtitle.split(QLatin1Char('\n')))
            parts.append(visibleText(line));
        result(parts.join(QStringLiteral(" · ")));
        ++shown;
    }
    if (shown == 0)
        result(messages::noHistory());
    co_return exitSuccess;
}

QString CliRunner::saveFolder() const
{
    if (m_options.outputFolder)
        return QDir::toNativeSeparators(QDir::cleanPath(QDir(*m_options.outputFolder).absolutePath()));
    try {
        return defaultSaveFolder(m_environment.documentsFolder());
    } catch (...) {
        throw FileFailure(messages::saveFolderUnavailable(currentErrorText()));
    }
}

QCoro::Task<int> CliRunner::downloadSelected()
{
    const QString folder = saveFolder();
    NetdiskApi *api = &m_session->api();
    if (!m_options.quiet)
        m_progress = std::make_unique<DownloadProgress>(m_writer, m_environment.terminalSize,
                                                        m_environment.progressTiming);
    m_session->setQueue(
        std::make_shared<DownloadQueue>([api](const QString &tid, const QString &fid,
                                              StopSignal *stop) { return api->resolve(tid, fid, stop); },
                                        [this] {
                                            if (m_progress)
                                                m_progress->changed();
                                        },
                                        [api](const QJsonObject &record) { api->reportDownload(record); },
                                        m_environment.network, m_environment.downloadTimings));
    DownloadQueue *const queue = m_session->queue();
    out(messages::savedTo(visibleText(folder)));
    if (m_progress)
        m_progress->watch(queue);
    if (m_interrupted) // pressed while the file list was on its way
        queue->close();

    // As a hand-off does: entries before a refused one stay queued, the rest are not queued.
    std::optional<QString> refused;
    for (const FileEntry &entry : std::as_const(m_selected)) {
        try {
            queue->add(downloadJobFor(folder, m_tid, entry));
        } catch (...) {
            refused = currentErrorText();
            break;
        }
    }
    co_await queue->idle();
    if (m_progress)
        m_progress->finish();
    QList<JobSnapshot> jobs;
    for (const DownloadJob *job : queue->jobs())
        jobs.append(JobSnapshot::of(*job));
    if (m_interrupted) {
        result(summaryLine(jobs));
        co_return exitInterrupted;
    }

    int code = exitSuccess;
    for (const DownloadJob *job : queue->jobs()) {
        if (job->state == DownloadState::done)
            continue;
        err(visibleText(job->name) + QStringLiteral("：") +
            visibleText(job->error.value_or(stateLabel(JobSnapshot::of(*job)))));
        code = exitFailure;
    }
    if (refused) {
        err(visibleText(*refused));
        code = exitFailure;
    }
    result(summaryLine(jobs));
    co_return code;
}

void CliRunner::printLog(const QString &line)
{
    m_writer.printError(line);
}

void CliRunner::out(const QString &line)
{
    if (!m_options.quiet)
        m_writer.printLine(line);
}

void CliRunner::result(const QString &line)
{
    m_writer.printLine(line);
}

void CliRunner::err(const QString &line)
{
    m_writer.printError(line);
}

} // namespace quarlo::cli
