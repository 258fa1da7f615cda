// Following an extraction task: submitting a share, taking in every task object the service
// sends, polling while it runs, restoring it, and opening the progress dialog.
#include "api/jsontext.h"
#include "api/netdiskapi.h"
#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "api/taskrecords.h"
#include "errors.h"
#include "homepagestate.h"

using namespace quarlo;

namespace {

QString tidQuery(const QString &path, const QString &tid)
{
    return queryPath(path, {{QStringLiteral("tid"), tid}});
}

// Absent and null both become nullopt, so that two tasks without a tid compare as equal in
// applyTask().
std::optional<QString> optionalText(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return jsonText(value);
}

} // namespace

void HomePageState::extract()
{
    runExtract();
}

QCoro::Task<> HomePageState::runExtract()
{
    return action([this] { return extractBody(); });
}

QCoro::Task<> HomePageState::extractBody()
{
    // A link that does not parse throws here, before the request, so the current task, its files
    // and its polling stay as they are.
    const ShareLink share = parseShare(m_linkInput, m_environment.network);
    const QString code = selectExtractionCode(m_linkInput, m_codeInput, m_environment.network);
    QJsonObject body;
    body.insert(QStringLiteral("link"), share.link);
    body.insert(QStringLiteral("pwd"), code);
    QPointer<HomePageState> self(this);
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract"), body);
    // The page may have been destroyed during the wait. self has to be tested first, because
    // mounted() already reads the object.
    if (!self || !mounted())
        co_return;
    // A malformed answer changes nothing of the current task.
    const QJsonObject task = responseTask(answer);
    // The old timer goes so that the new task begins with a full period; a poll of the old task
    // still under way is dropped by the comparison of tids in poll().
    stopPolling();
    setFiles({});
    const QJsonValue card = answer.value(QStringLiteral("card"));
    if (card.isObject())
        setCard(card.toObject());
    co_await applyTask(task);
}

// Takes in a task object from extract, restore or a poll, and decides by its status whether
// polling goes on. The parameter is a value because the coroutine must keep it across the wait for
// the file list.
QCoro::Task<> HomePageState::applyTask(QJsonObject task)
{
    if (!mounted())
        co_return;
    QPointer<HomePageState> self(this);
    m_task = task;
    Q_EMIT taskChanged();
    m_feedbackTask = task;
    Q_EMIT feedbackTaskChanged();

    const qsizetype attempts = attemptCount(task);
    const QJsonValue status = task.value(QStringLiteral("status"));
    const std::optional<QString> tid = optionalText(task.value(QStringLiteral("tid")));
    const bool running = status == QLatin1String("pending") || status == QLatin1String("importing");
    const std::optional<QString> statusText = optionalText(status);
    const bool isNew = m_feedbackTid != tid;
    const bool statusIsNews = !running && m_feedbackStatus != statusText;
    m_feedbackTid = tid;
    m_feedbackStatus = statusText;

    const bool ready = status == QLatin1String("ready");
    // A task that succeeded on its first line does not open the dialog by itself.
    if ((isNew || statusIsNews) && (!ready || attempts > 1))
        showFeedback();

    switch (taskStatusClass(task)) {
    case TaskStatusClass::ready: {
        // Polling ends before the list is requested, so no tick asks for the status during the
        // wait.
        stopPolling();
        const QJsonObject answer = co_await m_api->call(
            tidQuery(QStringLiteral("download/list"), tid.value_or(QStringLiteral("null"))));
        if (!self || !mounted())
            co_return;
        setFiles(responseFiles(answer));
        break;
    }
    case TaskStatusClass::stop:
        stopPolling();
        setNotice(stopNotice(task));
        break;
    case TaskStatusClass::running:
        startPolling();
        break;
    }
}

void HomePageState::startPolling()
{
    if (m_pollTimer)
        return; // a running timer keeps its period
    m_pollTimer = new QTimer(this);
    // The task returned by poll() is not awaited here, so poll() has to deal with a failed request
    // itself and turns it into a notice.
    connect(m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    m_pollTimer->start(m_environment.pollPeriod);
}

void HomePageState::stopPolling()
{
    // Deleting null does nothing, so this may be called with no timer; the pointer must be cleared
    // for startPolling() to make another.
    delete m_pollTimer;
    m_pollTimer = nullptr;
}

QCoro::Task<> HomePageState::poll()
{
    // One request at a time: at a period of 2000 ms, an answer that takes 5000 ms makes the two
    // ticks in between return here.
    if (m_polling || !mounted() || !m_task)
        co_return;
    QPointer<HomePageState> self(this);
    m_polling = true;
    Q_EMIT pollingChanged();
    const QString tid = jsonText(m_task->value(QStringLiteral("tid")));
    try {
        const QJsonObject answer = co_await m_api->call(tidQuery(QStringLiteral("extract/status"), tid));
        // An answer for a task that has been replaced meanwhile is stale.
        if (self && mounted() && m_task && taskTidMatches(*m_task, tid))
            co_await applyTask(responseTask(answer));
    } catch (...) {
        if (self && mounted())
            setNotice(QStringLiteral("查询任务失败：") + currentErrorText());
    }
    if (!self)
        co_return;
    // Reached after success and failure alike; were the flag left set, every later tick would
    // return at the first check.
    m_polling = false;
    Q_EMIT pollingChanged();
}

void HomePageState::restoreTask()
{
    runRestoreTask();
}

QCoro::Task<> HomePageState::runRestoreTask()
{
    return action([this] { return restoreBody(); });
}

QCoro::Task<> HomePageState::restoreBody()
{
    if (!m_task)
        co_return;
    const QString tid = jsonText(m_task->value(QStringLiteral("tid")));
    QPointer<HomePageState> self(this);
    const QJsonObject answer =
        co_await m_api->call(tidQuery(QStringLiteral("extract/refresh"), tid), QJsonObject());
    if (!self || !mounted())
        co_return;
    // Read before anything is cleared, so an answer that responseTask() refuses by throwing leaves
    // task, files and timer alone.
    const QJsonObject task = responseTask(answer);
    stopPolling();
    setFiles({});
    co_await applyTask(task);
}

void HomePageState::showFeedback()
{
    if (m_feedbackOpen || !mounted())
        return;
    setFeedbackOpen(true);
}

void HomePageState::feedbackClosed()
{
    setFeedbackOpen(false);
}
