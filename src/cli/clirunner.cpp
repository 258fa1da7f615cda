#include "clirunner.h"

#include "api/jsontext.h"
#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "async/anysignal.h"
#include "download/savelayout.h"
#include "errors.h"
#include "handoff/downloadhandoff.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "shellquote.h"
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
#include <algorithm>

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

// The text of the failure being handled, as this program words it: the core's malformed-input
// failures carry an English prefix for the desktop program's notice line, which a person at the
// command line has no use for.
QString failureText()
{
    try {
        throw;
    } catch (const FormatException &error) {
        return error.message;
    } catch (const InvalidArgument &error) {
        return error.message;
    } catch (...) {
        return currentErrorText();
    }
}

// Where the disk work failed, in words, before the system's own text, which says only what went
// wrong ("No space left on device").
QString fileFailureText(FileStep step, const QString &path, const QString &systemText)
{
    QString what;
    switch (step) {
    case FileStep::openFolder:
        what = QStringLiteral("无法创建或打开保存文件夹 %1");
        break;
    case FileStep::createPart:
        what = QStringLiteral("无法创建临时文件 %1");
        break;
    case FileStep::writePart:
        what = QStringLiteral("无法写入临时文件 %1");
        break;
    case FileStep::syncPart:
        what = QStringLiteral("无法将临时文件写入磁盘 %1");
        break;
    case FileStep::renamePart:
        what = QStringLiteral("无法保存为 %1");
        break;
    }
    return what.arg(QDir::toNativeSeparators(path)) + QStringLiteral("：") + systemText;
}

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
        failure = failureText();
    }
    co_await shutdown();
    qCDebug(lcCli) << "session closed" << (m_interrupted ? "after an interruption" : "");
    if (m_interrupted && !m_savedBeforeStop) {
        const bool paused = queue() && !queue()->jobs().isEmpty();
        const std::optional<QString> resume = paused ? resumeCommand() : std::nullopt;
        if (resume) {
            // Running get again would extract, and charge the card, once more.
            err(QStringLiteral("已中断：下载已暂停，临时文件已保留，运行以下命令即可继续："));
            err(*resume);
        } else {
            err(paused ? QStringLiteral("已中断：下载已暂停，临时文件已保留，再次运行同一命令即可继续")
                       : QStringLiteral("已中断"));
        }
        co_return m_stopCode;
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

std::optional<QString> CliRunner::resumeCommand() const
{
    if ((m_options.command != Command::get && m_options.command != Command::open) || m_tid.isEmpty())
        return std::nullopt;
    QStringList words{QStringLiteral("quarlo-cli"), QStringLiteral("download"), visibleText(m_tid)};
    for (const QString &fid : m_resumeFids)
        words.append(visibleText(fid));
    try {
        words << QStringLiteral("-o") << visibleText(saveFolder());
    } catch (...) {
        return std::nullopt;
    }
    return shellCommand(words, nativeShell());
}

bool CliRunner::everyFileSaved() const
{
    if (!queue() || queue()->jobs().size() != m_selected.size())
        return false;
    return std::all_of(queue()->jobs().cbegin(), queue()->jobs().cend(),
                       [](const DownloadJob *job) { return job->state == DownloadState::done; });
}

void CliRunner::interrupt(int exitCode)
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    m_stopCode = exitCode;
    m_savedBeforeStop = everyFileSaved();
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
    case Command::card:
        co_return co_await cardCommand();
    }
    co_return exitFailure;
}

QCoro::Task<CardInfo> CliRunner::login()
{
    qCDebug(lcCli) << "logging in";
    const ServiceSession::LoggedIn loggedIn = co_await m_session->logIn(m_options.card);
    if (m_interrupted)
        throw Interrupted();
    // A run holds its card to the end and has nobody to ask: when the service has forgotten the
    // session (it restarted), each call logs in again once.
    m_session->api().setSessionRenewal(loggedIn.cardCode);
    co_return loggedIn.card;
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
    connect(m_follower.get(), &TaskFollower::taskChanged, this, [this] {
        // The task id as soon as there is one: with it, download picks the task up without a new
        // extraction.
        if (const std::optional<QString> tid = m_follower->task()->tid(); tid && m_tid.isEmpty()) {
            m_tid = *tid;
            result(QStringLiteral("任务号：") + visibleText(*tid));
        }
        printAttempts();
    });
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
    } catch (const Failure &) {
        throw InputError(failureText());
    }
    const DownloadHandoff handoff = *parsed;
    co_await login();
    const std::optional<QList<FileEntry>> chosen = co_await m_follower->takeHandoff(handoff);
    if (m_interrupted || !chosen)
        throw Interrupted();
    out(messages::handoffStarted(chosen->size()));
    m_tid = handoff.tid();
    if (handoff.fid())
        m_resumeFids = {*handoff.fid()};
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
    for (const QJsonValue &item : items) {
        if (!item.isObject())
            continue;
        const HistoryRow row = historyRows(QJsonArray{item}).first();
        QStringList parts;
        // The id first, for download <tid>.
        if (const QJsonValue tid = item.toObject().value(QStringLiteral("tid"));
            tid.isString() || tid.isDouble())
            parts.append(QStringLiteral("任务 ") + visibleText(jsonText(tid)));
        parts.append(visibleText(row.title));
        for (const QString &line : row.subtitle.split(QLatin1Char('\n')))
            parts.append(visibleText(line));
        result(parts.join(QStringLiteral(" · ")));
        ++shown;
    }
    if (shown == 0)
        result(messages::noHistory());
    co_return exitSuccess;
}

QCoro::Task<int> CliRunner::cardCommand()
{
    // The lines of the card panel, as the login answer has them.
    const CardInfo card = co_await login();
    result(visibleText(messages::cardQuota(card)));
    if (const QString expiry = messages::cardExpiry(card); !expiry.isEmpty())
        result(expiry);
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
    // Run again, the same command finishes the job: files saved by an earlier run count as done.
    queue->setAcceptSavedFiles(true);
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
            refused = failureText();
            break;
        }
    }
    co_await queue->idle();
    if (m_progress)
        m_progress->finish();
    QList<JobSnapshot> jobs;
    for (const DownloadJob *job : queue->jobs())
        jobs.append(JobSnapshot::of(*job));
    if (m_interrupted && !m_savedBeforeStop) {
        result(summaryLine(jobs));
        co_return m_stopCode;
    }

    int code = exitSuccess;
    for (const DownloadJob *job : queue->jobs()) {
        if (job->state == DownloadState::done)
            continue;
        const QString reason = job->error.value_or(stateLabel(JobSnapshot::of(*job)));
        err(visibleText(job->name) + QStringLiteral("：") +
            visibleText(job->fileStep ? fileFailureText(*job->fileStep, job->filePath, reason) : reason));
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
