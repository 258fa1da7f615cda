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

// The service's own fid, size and name of each file, as files --json lists them.
QJsonArray filesJson(const QList<FileEntry> &files)
{
    QJsonArray list;
    for (const FileEntry &file : files) {
        list.append(
            QJsonObject{{QStringLiteral("fid"), file.fid()},
                        {QStringLiteral("size"), file.sizeBytes()},
                        {QStringLiteral("name"), file.name() ? QJsonValue(*file.name()) : QJsonValue()}});
    }
    return list;
}

// The last line of a download for --json, without the exit code, which is added when the run ends.
QJsonObject summaryJson(const QString &tid, const QList<DownloadJob *> &jobs)
{
    qint64 done = 0;
    qint64 failed = 0;
    qint64 received = 0;
    qint64 size = 0;
    for (const DownloadJob *job : jobs) {
        done += job->state() == DownloadState::done ? 1 : 0;
        failed += job->state() == DownloadState::failed ? 1 : 0;
        received += job->received();
        size += job->size;
    }
    QJsonObject summary = jsonEvent(QStringLiteral("summary"));
    summary.insert(QStringLiteral("tid"), tid);
    summary.insert(QStringLiteral("total"), jobs.size());
    summary.insert(QStringLiteral("done"), done);
    summary.insert(QStringLiteral("failed"), failed);
    summary.insert(QStringLiteral("unfinished"), jobs.size() - done - failed);
    summary.insert(QStringLiteral("received"), received);
    summary.insert(QStringLiteral("size"), size);
    return summary;
}

// One task of the history for --json: its members as the service gave them, the extraction line
// named as the screens name it.
QJsonObject historyJson(const QJsonObject &item)
{
    const auto text = [&](const char *key) -> QJsonValue {
        const QJsonValue value = item.value(QLatin1String(key));
        if (value.isString() || value.isDouble())
            return jsonText(value);
        return QJsonValue();
    };
    QJsonObject event = jsonEvent(QStringLiteral("history"));
    event.insert(QStringLiteral("tid"), text("tid"));
    event.insert(QStringLiteral("link"), text("link"));
    event.insert(QStringLiteral("status"), text("status"));
    const QJsonValue count = item.value(QStringLiteral("file_count"));
    event.insert(QStringLiteral("file_count"), count.isDouble() || count.isString() ? count : QJsonValue());
    const QString line = extractionLine(item.value(QStringLiteral("extraction_line")));
    event.insert(QStringLiteral("line"), line.isEmpty() ? QJsonValue() : QJsonValue(line));
    return event;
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
    // The progress displays read the queue's jobs: they go first.
    m_progress.reset();
    m_json.reset();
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
    // files --json stays the one document it has always been.
    if (m_options.json && m_options.command != Command::files)
        m_json = std::make_unique<JsonReport>(m_output, m_environment.jsonProgressPeriod, !m_options.quiet);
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
        // Stopped before any download, get has a task that the service goes on extracting without
        // us: its download command takes the files once it is ready.
        const bool extracting = !paused && m_options.command == Command::get;
        const std::optional<QString> resume = paused || extracting ? resumeCommand() : std::nullopt;
        QString message;
        if (resume) {
            // Running get again would extract, and charge the card, once more.
            const bool ready = m_follower && m_follower->task() &&
                               m_follower->task()->statusClass() == TaskStatusClass::ready;
            message = paused ? QStringLiteral("已中断：下载已暂停，临时文件已保留，运行以下命令即可继续：")
                      : ready
                          ? QStringLiteral("已中断：提取已完成，运行以下命令即可下载，无需再次提取：")
                          : QStringLiteral(
                                "已中断：任务仍在服务端提取，提取完成后运行以下命令即可下载，无需再次提取：");
            err(message);
            err(*resume);
        } else {
            message = paused ? QStringLiteral("已中断：下载已暂停，临时文件已保留，再次运行同一命令即可继续")
                             : QStringLiteral("已中断");
            err(message);
        }
        writeJsonEnd(m_stopCode, message, resume);
        co_return m_stopCode;
    }
    if (failure) {
        err(*failure);
        code = usage ? exitUsage : exitFailure;
    }
    writeJsonEnd(code, failure ? failure : m_endError);
    co_return code;
}

void CliRunner::writeJsonEnd(int code, const std::optional<QString> &failure,
                             const std::optional<QString> &resume)
{
    if (!m_json)
        return;
    // Written only now: the exit code it carries is the one the program ends with.
    if (m_jsonSummary) {
        m_jsonSummary->insert(QStringLiteral("exit_code"), code);
        m_json->write(*m_jsonSummary);
    }
    if (!failure)
        return;
    QJsonObject error = jsonEvent(QStringLiteral("error"));
    error.insert(QStringLiteral("message"), *failure);
    if (resume)
        error.insert(QStringLiteral("resume_command"), *resume);
    error.insert(QStringLiteral("exit_code"), code);
    m_json->write(error);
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
        if (m_json)
            m_json->finish();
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
                       [](const DownloadJob *job) { return job->state() == DownloadState::done; });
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
            announceTask(*tid);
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
    QJsonObject extraction = jsonEvent(QStringLiteral("extraction"));
    extraction.insert(QStringLiteral("tid"), task.tid() ? QJsonValue(*task.tid()) : QJsonValue());
    extraction.insert(QStringLiteral("status"),
                      task.statusText() ? QJsonValue(*task.statusText()) : QJsonValue());
    extraction.insert(QStringLiteral("ready"), task.statusClass() == TaskStatusClass::ready);
    extraction.insert(QStringLiteral("heading"), display.heading);
    extraction.insert(QStringLiteral("charge_hint"), display.chargeHint);
    if (task.statusClass() != TaskStatusClass::ready) {
        err(display.heading);
        QString message = display.heading;
        if (display.failureBlock) {
            message = display.failureMessage;
            err(visibleText(display.failureMessage));
            err(messages::contactMerchant());
        } else if (const QString notice = stopNotice(task); !notice.isEmpty()) {
            message = notice;
            err(visibleText(notice));
        }
        err(display.chargeHint);
        err(QStringLiteral("任务 ") + visibleText(tid));
        if (m_json) {
            extraction.insert(QStringLiteral("message"), message);
            m_json->write(extraction);
        }
        m_endError = message;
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
    if (m_json) {
        extraction.insert(QStringLiteral("message"), QJsonValue());
        extraction.insert(QStringLiteral("files"), filesJson(files));
        m_json->write(extraction);
    }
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
    const TaskRecord &task = *m_follower->task();
    const QList<AttemptRow> rows = attemptRows(task);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const AttemptRow &row = rows.at(i);
        QString line = row.title + QStringLiteral(" · ") + row.statusText;
        if (row.reason && !row.reason->isEmpty())
            line += QStringLiteral("：") + *row.reason;
        if (i < m_printedAttempts.size() && m_printedAttempts.at(i) == line)
            continue;
        if (i < m_printedAttempts.size())
            m_printedAttempts[i] = line;
        else
            m_printedAttempts.append(line);
        if (!m_json) {
            out(visibleText(line));
            continue;
        }
        if (m_options.quiet)
            continue;
        QJsonObject attempt = jsonEvent(QStringLiteral("attempt"));
        attempt.insert(QStringLiteral("index"), i + 1);
        attempt.insert(QStringLiteral("line"), extractionLine(task.attempts().at(i).line));
        attempt.insert(QStringLiteral("status"), attemptStatusName(row.status));
        attempt.insert(QStringLiteral("text"), row.statusText);
        attempt.insert(QStringLiteral("reason"), row.reason ? QJsonValue(*row.reason) : QJsonValue());
        m_json->write(attempt);
    }
}

void CliRunner::announceTask(const QString &tid)
{
    if (m_taskAnnounced)
        return;
    m_taskAnnounced = true;
    if (m_json) {
        QJsonObject task = jsonEvent(QStringLiteral("task"));
        task.insert(QStringLiteral("tid"), tid);
        m_json->write(task);
    } else {
        result(QStringLiteral("任务号：") + visibleText(tid));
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
    m_output->write(jsonLine(QJsonDocument(filesJson(files))));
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
        if (m_json) {
            m_json->write(historyJson(item.toObject()));
            continue;
        }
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
    if (shown == 0 && !m_json)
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
    if (m_json)
        announceTask(m_tid);
    else if (!m_options.quiet)
        m_progress = std::make_unique<DownloadProgress>(m_writer, m_environment.terminalSize,
                                                        m_environment.progressTiming);
    m_session->setQueue(
        std::make_shared<DownloadQueue>([api](const QString &tid, const QString &fid,
                                              StopSignal *stop) { return api->resolve(tid, fid, stop); },
                                        [this] {
                                            if (m_progress)
                                                m_progress->changed();
                                            if (m_json)
                                                m_json->changed();
                                        },
                                        [api](const QJsonObject &record) { api->reportDownload(record); },
                                        m_environment.network, m_environment.downloadTimings));
    DownloadQueue *const queue = m_session->queue();
    // Run again, the same command finishes the job: files saved by an earlier run count as done.
    queue->setAcceptSavedFiles(true);
    out(messages::savedTo(visibleText(folder)));
    if (m_progress)
        m_progress->watch(queue);
    if (m_json) {
        QHash<QString, QJsonValue> names;
        for (const FileEntry &entry : std::as_const(m_selected))
            names.insert(entry.fid(), entry.name() ? QJsonValue(*entry.name()) : QJsonValue());
        m_json->watch(queue, names);
    }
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
    if (m_json) // every file's start line at once, before any of them moves
        m_json->changed();
    co_await queue->idle();
    if (m_progress)
        m_progress->finish();
    if (m_json)
        m_json->finish();
    QList<JobSnapshot> jobs;
    for (const DownloadJob *job : queue->jobs())
        jobs.append(JobSnapshot::of(*job));
    m_jsonSummary = summaryJson(m_tid, queue->jobs());
    if (m_interrupted && !m_savedBeforeStop) {
        result(summaryLine(jobs));
        co_return m_stopCode;
    }

    int code = exitSuccess;
    for (const DownloadJob *job : queue->jobs()) {
        if (job->state() == DownloadState::done)
            continue;
        err(visibleText(job->name) + QStringLiteral("：") + visibleText(jobFailureText(*job)));
        code = exitFailure;
    }
    if (refused) {
        err(visibleText(*refused));
        m_endError = refused;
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
    if (!m_options.quiet && !m_json)
        m_writer.printLine(line);
}

void CliRunner::result(const QString &line)
{
    if (!m_json)
        m_writer.printLine(line);
}

void CliRunner::err(const QString &line)
{
    m_writer.printError(line);
}

} // namespace quarlo::cli
