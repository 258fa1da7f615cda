#include "clirunner.h"

#include "api/jsontext.h"
#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "api/taskrecords.h"
#include "async/anysignal.h"
#include "download/savelayout.h"
#include "errors.h"
#include "handoff/downloadhandoff.h"
#include "sizelabel.h"
#include "text/visibletext.h"

#include <QDir>
#include <QIODevice>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>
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

const QString notDownloadable = QStringLiteral("任务不可下载，请确认使用同一卡密且提取已完成");
const QString noSuchFile = QStringLiteral("该卡密下未找到指定文件");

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
    m_queue.reset();
}

QCoro::Task<int> CliRunner::run(CliOptions options)
{
    m_options = std::move(options);
    int code = exitFailure;
    std::optional<QString> failure;
    bool usage = false;
    try {
        m_api = std::make_unique<NetdiskApi>(m_environment.network.serviceRoot, m_environment.network,
                                             m_environment.apiTimings);
        code = co_await runCommand();
    } catch (const InputError &error) {
        failure = error.text();
        usage = true;
    } catch (...) {
        failure = currentErrorText();
    }
    co_await shutdown();
    if (m_interrupted) {
        err(m_queue && !m_queue->jobs().isEmpty()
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
    // The queue's last runs report telemetry, which has to be sent before the client that sends
    // it is closed.
    if (m_queue)
        co_await m_queue->close();
    if (m_progress)
        m_progress->finish();
    if (m_api) {
        co_await m_api->flushReports();
        m_api->close();
    }
}

void CliRunner::interrupt()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    Q_EMIT interruptRequested();
    if (m_queue) {
        // Pauses every running job; its .part stays for the next run. The run's own wait for the
        // queue ends with it, and shutdown() then sends what telemetry waits.
        m_queue->close();
    } else if (m_api) {
        // Nothing of the service is worth waiting for: a call in flight fails at once.
        m_api->close();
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
    const QJsonObject answer = co_await m_api->login(m_options.card);
    if (m_interrupted)
        throw Interrupted();
    if (!answer.value(QStringLiteral("card")).isObject())
        throw ApiFailure(QStringLiteral("服务响应格式无效"));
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
    QJsonObject body;
    body.insert(QStringLiteral("link"), share.link);
    body.insert(QStringLiteral("pwd"), code);
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract"), body);
    if (m_interrupted)
        throw Interrupted();
    m_task = responseTask(answer);
    co_await followTask();

    const FeedbackDisplay display = feedbackDisplay(m_task);
    const QString tid = jsonText(m_task.value(QStringLiteral("tid")));
    if (taskStatusClass(m_task) != TaskStatusClass::ready) {
        err(display.heading);
        if (display.failureBlock) {
            err(visibleText(display.failureMessage));
            err(QStringLiteral("如遇问题，请联系闲鱼商家，进行反馈。"));
        } else if (const QString notice = stopNotice(m_task); !notice.isEmpty()) {
            err(visibleText(notice));
        }
        err(display.chargeHint);
        err(QStringLiteral("任务 ") + visibleText(tid));
        co_return exitFailure;
    }
    out(display.heading);
    out(display.chargeHint);
    const QJsonArray files = co_await listFiles(tid);
    out(QStringLiteral("任务 %1 · %2 个文件").arg(visibleText(tid)).arg(files.size()));
    printFiles(files);
    if (m_options.command != Command::get)
        co_return exitSuccess;
    if (files.isEmpty())
        throw ApiFailure(noSuchFile);
    m_tid = tid;
    m_selected = files;
    co_return co_await downloadSelected();
}

QCoro::Task<> CliRunner::followTask()
{
    for (;;) {
        printAttempts();
        if (taskStatusClass(m_task) != TaskStatusClass::running)
            co_return;
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(m_environment.pollPeriod);
        co_await AnySignal().on(&tick, &QTimer::timeout).on(this, &CliRunner::interruptRequested);
        if (m_interrupted)
            throw Interrupted();

        // A poll that fails is reported and tried again at the next tick, as the program does.
        std::optional<QString> failure;
        try {
            const QString path =
                queryPath(QStringLiteral("extract/status"),
                          {{QStringLiteral("tid"), jsonText(m_task.value(QStringLiteral("tid")))}});
            const QJsonObject answer = co_await m_api->call(path);
            if (!m_interrupted)
                m_task = responseTask(answer);
        } catch (...) {
            failure = currentErrorText();
        }
        if (m_interrupted)
            throw Interrupted();
        if (failure)
            err(QStringLiteral("查询任务失败：") + visibleText(*failure));
    }
}

void CliRunner::printAttempts()
{
    const QList<AttemptRow> rows = attemptRows(m_task);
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

QCoro::Task<QJsonArray> CliRunner::listFiles(QString tid)
{
    const QString path = queryPath(QStringLiteral("download/list"), {{QStringLiteral("tid"), tid}});
    const QJsonObject answer = co_await m_api->call(path);
    if (m_interrupted)
        throw Interrupted();
    co_return responseFiles(answer);
}

void CliRunner::printFiles(const QJsonArray &files)
{
    for (const QJsonValue &entry : files) {
        const QJsonObject file = entry.toObject();
        out(visibleText(fileFid(file)) + QLatin1Char('\t') + sizeLabel(double(fileSizeBytes(file))) +
            QLatin1Char('\t') + visibleText(fileName(file).value_or(QString())));
    }
}

QCoro::Task<int> CliRunner::filesCommand()
{
    co_await login();
    const QJsonArray files = co_await listFiles(m_options.tid);
    if (!m_options.json) {
        printFiles(files);
        co_return exitSuccess;
    }
    QJsonArray list;
    for (const QJsonValue &entry : files) {
        const QJsonObject file = entry.toObject();
        const std::optional<QString> name = fileName(file);
        list.append(QJsonObject{{QStringLiteral("fid"), fileFid(file)},
                                {QStringLiteral("size"), fileSizeBytes(file)},
                                {QStringLiteral("name"), name ? QJsonValue(*name) : QJsonValue()}});
    }
    m_output->write(jsonLine(QJsonDocument(list)));
    co_return exitSuccess;
}

QCoro::Task<int> CliRunner::downloadCommand()
{
    co_await login();
    const QJsonArray files = co_await listFiles(m_options.tid);
    const QSet<QString> wanted(m_options.fids.cbegin(), m_options.fids.cend());
    QSet<QString> found;
    QJsonArray selected;
    for (const QJsonValue &entry : files) {
        const QString fid = fileFid(entry.toObject());
        if (!wanted.isEmpty() && !wanted.contains(fid))
            continue;
        found.insert(fid);
        selected.append(entry);
    }
    // Every file named must be there: a typo downloads nothing rather than part of the wish.
    if (selected.isEmpty() || found.size() < wanted.size())
        throw ApiFailure(noSuchFile);
    m_tid = m_options.tid;
    m_selected = selected;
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
    const QString path =
        queryPath(QStringLiteral("extract/status"), {{QStringLiteral("tid"), handoff.tid()}});
    const QJsonObject answer = co_await m_api->call(path);
    if (m_interrupted)
        throw Interrupted();
    const QJsonObject task = responseTask(answer);
    if (!taskTidMatches(task, handoff.tid()) ||
        task.value(QStringLiteral("status")) != QLatin1String("ready"))
        throw ApiFailure(notDownloadable);
    const QJsonArray files = co_await listFiles(handoff.tid());
    QJsonArray selected;
    for (const QJsonValue &entry : files) {
        if (!handoff.fid() || fileFid(entry.toObject()) == *handoff.fid())
            selected.append(entry);
    }
    if (selected.isEmpty())
        throw ApiFailure(noSuchFile);
    out(QStringLiteral("已接收网页任务，开始下载 ") + QString::number(selected.size()) +
        QStringLiteral(" 个文件"));
    m_tid = handoff.tid();
    m_selected = selected;
    co_return co_await downloadSelected();
}

QCoro::Task<int> CliRunner::historyCommand()
{
    co_await login();
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract/history"));
    if (m_interrupted)
        throw Interrupted();
    int shown = 0;
    for (const HistoryRow &row : historyRows(answer.value(QStringLiteral("items")).toArray())) {
        QStringList parts{visibleText(row.title)};
        for (const QString &line : row.subtitle.split(QLatin1Char('\n')))
            parts.append(visibleText(line));
        out(parts.join(QStringLiteral(" · ")));
        ++shown;
    }
    if (shown == 0)
        out(QStringLiteral("暂无提取记录"));
    co_return exitSuccess;
}

QString CliRunner::saveFolder() const
{
    if (m_options.outputFolder)
        return QDir::toNativeSeparators(QDir::cleanPath(QDir(*m_options.outputFolder).absolutePath()));
    try {
        return defaultSaveFolder(m_environment.documentsFolder());
    } catch (...) {
        throw FileFailure(QStringLiteral("无法获取保存目录：") + currentErrorText());
    }
}

QCoro::Task<int> CliRunner::downloadSelected()
{
    const QString folder = saveFolder();
    NetdiskApi *api = m_api.get();
    m_progress = std::make_unique<DownloadProgress>(m_writer, m_environment.terminalSize,
                                                    m_environment.progressTiming);
    m_queue =
        std::make_unique<DownloadQueue>([api](const QString &tid, const QString &fid,
                                              StopSignal *stop) { return api->resolve(tid, fid, stop); },
                                        [this] {
                                            if (m_progress)
                                                m_progress->changed();
                                        },
                                        [api](const QJsonObject &record) { api->reportDownload(record); },
                                        m_environment.network, m_environment.downloadTimings);
    out(QStringLiteral("保存到：") + visibleText(folder));
    m_progress->watch(m_queue.get());
    if (m_interrupted) // pressed while the file list was on its way
        m_queue->close();

    // As a hand-off does: entries before a refused one stay queued, the rest are not queued.
    std::optional<QString> refused;
    for (const QJsonValue &entry : std::as_const(m_selected)) {
        try {
            m_queue->add(downloadJobFor(folder, m_tid, entry.toObject()));
        } catch (...) {
            refused = currentErrorText();
            break;
        }
    }
    co_await m_queue->idle();
    m_progress->finish();
    if (m_interrupted)
        co_return exitInterrupted;

    int code = exitSuccess;
    for (const DownloadJob *job : m_queue->jobs()) {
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
    co_return code;
}

void CliRunner::out(const QString &line)
{
    m_writer.printLine(line);
}

void CliRunner::err(const QString &line)
{
    m_writer.printError(line);
}

} // namespace quarlo::cli
