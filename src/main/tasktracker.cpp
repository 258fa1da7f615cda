#include "main/tasktracker.h"

#include "api/jsontext.h"
#include "api/netdiskapi.h"
#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "api/taskrecords.h"
#include "errors.h"
#include "main/actiongate.h"
#include "main/cardsession.h"
#include "main/filelistmodel.h"
#include "main/hometexts.h"
#include "main/shareinputstate.h"
#include "text/visibletext.h"
#include "widgets/extraction_feedback/extractionfeedbackview.h"

#include <QPointer>
#include <QTimer>

using namespace quarlo;

namespace {

QString tidQuery(const QString &path, const QString &tid)
{
    return queryPath(path, {{QStringLiteral("tid"), tid}});
}

} // namespace

TaskTracker::TaskTracker(ActionGate &gate, CardSession &session, ShareInputState &share,
                         NetworkSettings network, std::chrono::milliseconds pollPeriod, QObject *parent)
    : QObject(parent), m_gate(gate), m_session(session), m_share(share), m_network(std::move(network)),
      m_pollPeriod(pollPeriod), m_files(new FileListModel(this)), m_feedback(new ExtractionFeedbackView(this))
{
    connect(this, &TaskTracker::taskChanged, this, &TaskTracker::statusLineChanged);
    connect(m_files, &FileListModel::countChanged, this, &TaskTracker::statusLineChanged);
}

TaskTracker::~TaskTracker() = default;

QString TaskTracker::lineLabel() const
{
    return visibleText(taskLineLabel(m_task.value_or(QJsonObject())));
}

bool TaskTracker::hasAttempts() const
{
    return hasExtractionAttempts(m_task.value_or(QJsonObject()));
}

QString TaskTracker::statusLine() const
{
    return visibleText(taskStatusLine(m_task.value_or(QJsonObject()), m_files->count()));
}

void TaskTracker::extract()
{
    runExtract();
}

QCoro::Task<> TaskTracker::runExtract()
{
    return m_gate.run([this] { return extractBody(); });
}

QCoro::Task<> TaskTracker::extractBody()
{
    const ShareLink share = parseShare(m_share.linkText(), m_network);
    const QString code = selectExtractionCode(m_share.linkText(), m_share.codeText(), m_network);
    QJsonObject body;
    body.insert(QStringLiteral("link"), share.link);
    body.insert(QStringLiteral("pwd"), code);
    QPointer<TaskTracker> self(this);
    newTaskRequest();
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract"), body);
    if (!self || !m_gate.mounted())
        co_return;
    // A malformed answer changes nothing of the current task.
    const QJsonObject task = responseTask(answer);
    stopPolling();
    m_files->clear();
    const QJsonValue card = answer.value(QStringLiteral("card"));
    if (card.isObject())
        m_session.updateCard(card.toObject());
    co_await applyTask(task);
}

QCoro::Task<> TaskTracker::restoreLatest()
{
    QPointer<TaskTracker> self(this);
    newTaskRequest();
    const QJsonObject latest = co_await m_api->call(QStringLiteral("extract/latest"));
    if (!self || !m_gate.mounted())
        co_return;
    const QJsonValue task = latest.value(QStringLiteral("task"));
    if (task.isObject())
        co_await applyTask(task.toObject());
}

QCoro::Task<QJsonObject> TaskTracker::fetchTask(QString tid)
{
    // Built before the co_await: GCC 12 cannot keep a braced list of literals in a coroutine frame.
    const QString path = tidQuery(QStringLiteral("extract/status"), tid);
    newTaskRequest();
    const QJsonObject answer = co_await m_api->call(path);
    co_return responseTask(answer);
}

QCoro::Task<> TaskTracker::applyTask(QJsonObject task)
{
    if (!m_gate.mounted())
        co_return;
    QPointer<TaskTracker> self(this);
    const std::optional<QString> tid = taskTid(task);
    // A list belongs to its task: another task never shows it.
    if (m_files->count() > 0 && tid.value_or(QStringLiteral("null")) != m_files->tid())
        m_files->clear();
    m_task = task;
    Q_EMIT taskChanged();
    m_feedback->setTask(task);

    const qsizetype attempts = attemptCount(task);
    const std::optional<QString> status = memberText(task, QStringLiteral("status"));
    const bool running = status == QLatin1String("pending") || status == QLatin1String("importing");
    const bool isNew = m_feedbackTid != tid;
    const bool statusIsNews = !running && m_feedbackStatus != status;
    m_feedbackTid = tid;
    m_feedbackStatus = status;

    const TaskStatusClass statusClass = taskStatusClass(task);
    // A task that succeeded on its first line does not open the dialog by itself.
    if ((isNew || statusIsNews) && (statusClass != TaskStatusClass::ready || attempts > 1))
        showFeedback();

    switch (statusClass) {
    case TaskStatusClass::ready:
        stopPolling();
        co_await loadFiles(tid.value_or(QStringLiteral("null")));
        break;
    case TaskStatusClass::stop:
        stopPolling();
        m_gate.setNotice(stopNotice(task));
        break;
    case TaskStatusClass::running:
        startPolling();
        break;
    }
}

QCoro::Task<> TaskTracker::loadFiles(QString tid)
{
    QPointer<TaskTracker> self(this);
    const quint64 request = newTaskRequest();
    const QJsonObject answer = co_await m_api->call(tidQuery(QStringLiteral("download/list"), tid));
    if (!self || !m_gate.mounted())
        co_return;
    // Another task, or a newer answer for this one, has come in meanwhile.
    if (request != m_lastTaskRequest || !m_task || taskTid(*m_task) != tid)
        co_return;
    const QJsonArray files = responseFiles(answer);
    QList<QJsonObject> entries;
    entries.reserve(files.size());
    for (const QJsonValue &file : files)
        entries.append(file.toObject());
    m_files->reset(tid, std::move(entries));
}

void TaskTracker::startPolling()
{
    if (m_pollTimer)
        return; // a running timer keeps its period
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    m_pollTimer->start(m_pollPeriod);
}

void TaskTracker::stopPolling()
{
    delete m_pollTimer;
    m_pollTimer = nullptr;
}

QCoro::Task<> TaskTracker::poll()
{
    if (m_polling || !m_gate.mounted() || !m_task)
        co_return;
    QPointer<TaskTracker> self(this);
    m_polling = true;
    const QString tid = jsonText(m_task->value(QStringLiteral("tid")));
    const quint64 request = newTaskRequest();
    try {
        const QJsonObject answer = co_await m_api->call(tidQuery(QStringLiteral("extract/status"), tid));
        // Stale when the task has been replaced, or when a newer request for it has been sent.
        if (self && m_gate.mounted() && request == m_lastTaskRequest && m_task &&
            taskTidMatches(*m_task, tid))
            co_await applyTask(responseTask(answer));
    } catch (...) {
        if (self && m_gate.mounted())
            m_gate.setNotice(QStringLiteral("查询任务失败：") + currentErrorText());
    }
    if (self)
        m_polling = false;
}

void TaskTracker::restoreTask()
{
    runRestoreTask();
}

QCoro::Task<> TaskTracker::runRestoreTask()
{
    return m_gate.run([this] { return restoreBody(); });
}

QCoro::Task<> TaskTracker::restoreBody()
{
    if (!m_task)
        co_return;
    const QString tid = jsonText(m_task->value(QStringLiteral("tid")));
    QPointer<TaskTracker> self(this);
    newTaskRequest();
    const QJsonObject answer =
        co_await m_api->call(tidQuery(QStringLiteral("extract/refresh"), tid), QJsonObject());
    if (!self || !m_gate.mounted())
        co_return;
    const QJsonObject task = responseTask(answer);
    stopPolling();
    m_files->clear();
    co_await applyTask(task);
}

void TaskTracker::showFeedback()
{
    if (m_feedbackOpen || !m_gate.mounted())
        return;
    setFeedbackOpen(true);
}

void TaskTracker::feedbackClosed()
{
    setFeedbackOpen(false);
}

void TaskTracker::setFeedbackOpen(bool open)
{
    if (m_feedbackOpen == open)
        return;
    m_feedbackOpen = open;
    Q_EMIT feedbackOpenChanged();
}
