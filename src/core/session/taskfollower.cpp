/*
 * Keeps one current extraction task in step with the service's answers. Requests from the user and
 * from the poll timer lead to follow(), which stores the task and then polls, loads its files or
 * ends, depending on its status. Answers arrive after a co_await, when the follower may be closed
 * or deleted, so a QPointer and m_closed are checked before members are used again. Numbers from
 * newTaskRequest() show which polls and file lists have been overtaken. setApi() has to come
 * before the first request.
 */
#include "session/taskfollower.h"

#include "api/netdiskapi.h"
#include "errors.h"
#include "logging.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QPointer>
#include <QSet>
#include <QTimer>
#include <exception>

namespace quarlo {

namespace {

// The text form of a tid as it travels in a query; a task without one is asked for as "null".
QString tidText(const TaskRecord &task)
{
    return task.tid().value_or(QStringLiteral("null"));
}

} // namespace

TaskFollower::TaskFollower(std::chrono::milliseconds pollPeriod, QObject *parent)
    : QObject(parent), m_pollPeriod(pollPeriod)
{
}

TaskFollower::~TaskFollower() = default;

void TaskFollower::close()
{
    // Coroutines still waiting see this flag when they resume, and return.
    m_closed = true;
    stopPolling();
}

QCoro::Task<> TaskFollower::submit(QString link, QString pwd)
{
    QPointer<TaskFollower> self(this);
    // Taking a number makes polls and file lists already in flight stale.
    newTaskRequest();
    const NetdiskApi::Extraction answer = co_await m_api->extract(link, pwd);
    if (!self || m_closed)
        co_return;
    // The old task is let go only now: if extract() throws, its timer and file list are still in
    // place.
    stopPolling();
    // follow() keeps a list whose tid matches, so a share submitted again would go on showing its
    // old files without this.
    clearFiles();
    if (answer.card)
        Q_EMIT cardArrived(*answer.card);
    co_await follow(answer.task);
}

QCoro::Task<> TaskFollower::restore()
{
    if (!m_task)
        co_return;
    // Copied before the wait, during which m_task may be replaced.
    const QString tid = tidText(*m_task);
    QPointer<TaskFollower> self(this);
    newTaskRequest();
    const TaskRecord task = co_await m_api->refreshTask(tid);
    if (!self || m_closed)
        co_return;
    stopPolling();
    clearFiles();
    co_await follow(task);
}

QCoro::Task<> TaskFollower::restoreLatest()
{
    QPointer<TaskFollower> self(this);
    newTaskRequest();
    const std::optional<TaskRecord> latest = co_await m_api->latestTask();
    if (!self || m_closed)
        co_return;
    if (latest)
        co_await follow(*latest);
}

QCoro::Task<std::optional<QList<FileEntry>>> TaskFollower::takeHandoff(DownloadHandoff handoff)
{
    const QString tid = handoff.tid();
    const std::optional<QString> fid = handoff.fid();
    QPointer<TaskFollower> self(this);
    // Only a look at the task: until it proves ready it is not taken in, so this request leaves
    // the polls and the file list of the current task in flight alone.
    qCDebug(lcHandoff).noquote() << "looking at task" << visibleText(tid);
    const TaskRecord task = co_await m_api->taskStatus(tid);
    if (!self || m_closed)
        co_return std::nullopt;
    // Both must hold: an answer for another tid is refused even when it is ready.
    if (!task.hasTid(tid) || task.status() != TaskStatus::ready) {
        qCInfo(lcHandoff).noquote() << "task" << visibleText(tid) << "is not ready for this card:"
                                    << visibleText(task.statusText().value_or(QStringLiteral("no status")));
        // Thrown before follow(), so a refused hand-off leaves the current task as it was.
        throw ApiFailure(messages::taskNotDownloadable());
    }
    co_await follow(task);
    if (!self || m_closed)
        co_return std::nullopt;
    // The list as it stands now belongs to the hand-off's task, or to none if it was replaced.
    QList<FileEntry> chosen = handoffFiles(m_filesTid == tid ? m_files : QList<FileEntry>(), fid);
    // An empty choice never gets here: handoffFiles() throws first, also when another task took
    // over during the wait.
    qCDebug(lcHandoff).noquote() << chosen.size() << "files of task" << visibleText(tid) << "chosen";
    co_return chosen;
}

// The record is taken by value, since a reference could dangle once the coroutine is suspended.
QCoro::Task<> TaskFollower::follow(TaskRecord task)
{
    if (m_closed)
        co_return;
    QPointer<TaskFollower> self(this);
    const QString tid = tidText(task);
    // A list belongs to its task: another task never shows it.
    if (!m_filesTid.isEmpty() && m_filesTid != tid)
        clearFiles();
    m_task = task;
    Q_EMIT taskChanged();
    // A slot of taskChanged() may have closed or deleted the follower, so this is checked although
    // nothing was awaited.
    if (!self || m_closed)
        co_return;

    switch (task.statusClass()) {
    case TaskStatusClass::ready: {
        // The timer must stop before the list is asked for: a further poll would take a newer
        // number and make the list's answer stale.
        stopPolling();
        // The failure is held back so that settled() goes out before the caller receives it.
        std::exception_ptr failure;
        try {
            co_await loadFiles(tid);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && !m_closed)
            Q_EMIT settled();
        if (failure)
            std::rethrow_exception(failure);
        break;
    }
    case TaskStatusClass::stop:
        stopPolling();
        Q_EMIT taskStopped();
        if (self && !m_closed)
            Q_EMIT settled();
        break;
    case TaskStatusClass::running:
        // No settled() yet: it follows when a later answer finds the task ready or stopped.
        startPolling();
        break;
    }
}

// Goes past follow(), so neither taskChanged() nor settled() is emitted.
QCoro::Task<> TaskFollower::reloadFiles()
{
    if (m_task && m_task->statusClass() == TaskStatusClass::ready)
        co_await loadFiles(tidText(*m_task));
}

QCoro::Task<> TaskFollower::loadFiles(QString tid)
{
    QPointer<TaskFollower> self(this);
    // If this is request 7 and a reload then sends 8, the answer to 7 is dropped whenever it
    // arrives.
    const quint64 request = newTaskRequest();
    QList<FileEntry> files = co_await m_api->taskFiles(tid);
    if (!self || m_closed)
        co_return;
    // Another task, or a newer answer for this one, has come in meanwhile.
    if (request != m_lastTaskRequest || !m_task || m_task->tid() != tid)
        co_return;
    m_files = std::move(files);
    // List and tid are both set before the signal, so a slot reads a matching pair.
    m_filesTid = tid;
    Q_EMIT filesChanged();
}

void TaskFollower::clearFiles()
{
    // An empty list with a tid is one that was loaded, so it still has to be cleared.
    if (m_filesTid.isEmpty() && m_files.isEmpty())
        return;
    m_files.clear();
    m_filesTid.clear();
    Q_EMIT filesChanged();
}

void TaskFollower::startPolling()
{
    if (m_pollTimer)
        return; // a running timer keeps its period
    m_pollTimer = new QTimer(this);
    // Nobody awaits this coroutine, which is why poll() catches its own errors.
    connect(m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    m_pollTimer->start(m_pollPeriod);
}

void TaskFollower::stopPolling()
{
    delete m_pollTimer;
    // Null tells startPolling() that it may make a new timer.
    m_pollTimer = nullptr;
}

QCoro::Task<> TaskFollower::poll()
{
    // A tick is skipped while the previous poll is unfinished. Otherwise, with answers slower than
    // the period, each tick would outdate the poll before it and none would be taken in.
    if (m_polling || m_closed || !m_task)
        co_return;
    QPointer<TaskFollower> self(this);
    m_polling = true;
    const QString tid = tidText(*m_task);
    const quint64 request = newTaskRequest();
    // follow() is awaited inside the try, so a file list that fails to load after a poll is
    // reported through pollFailed() too.
    try {
        const TaskRecord answer = co_await m_api->taskStatus(tid);
        // Stale when the task has been replaced, or when a newer request for it has been sent.
        if (self && !m_closed && request == m_lastTaskRequest && m_task && m_task->hasTid(tid))
            co_await follow(answer);
    } catch (...) {
        if (self && !m_closed) {
            qCInfo(lcApi).noquote() << "poll of task" << visibleText(tid) << "failed; polling goes on";
            Q_EMIT pollFailed(currentErrorText());
        }
    }
    // Reached after success, stale answers and failures alike; left set, it would make all later
    // ticks return at once.
    if (self)
        m_polling = false;
}

QList<FileEntry> handoffFiles(const QList<FileEntry> &files, const std::optional<QString> &fid)
{
    QList<FileEntry> chosen;
    for (const FileEntry &file : files) {
        if (!fid || file.fid() == *fid)
            chosen.append(file);
    }
    if (chosen.isEmpty())
        throw ApiFailure(messages::noSuchFile());
    return chosen;
}

QList<FileEntry> namedFiles(const QList<FileEntry> &files, const QStringList &fids)
{
    const QSet<QString> wanted(fids.cbegin(), fids.cend());
    // Distinct fids are counted, not entries: two entries sharing a fid cannot make up for a
    // missing one. Asking for "a", "a", "b" wants two, so a list with only "a" fails.
    QSet<QString> found;
    QList<FileEntry> chosen;
    for (const FileEntry &file : files) {
        if (!wanted.isEmpty() && !wanted.contains(file.fid()))
            continue;
        found.insert(file.fid());
        chosen.append(file);
    }
    if (chosen.isEmpty() || found.size() < wanted.size())
        throw ApiFailure(messages::noSuchFile());
    return chosen;
}

} // namespace quarlo
