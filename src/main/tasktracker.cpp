/*
 * Connects the task follower to the page: user actions run as coroutines through the gate and call
 * the follower, whose signals come back to renew the texts, the file list, the notices and the
 * progress dialog. The task itself lives in the follower and is read from there on each request,
 * while this object remembers the tid and status last seen, to decide when the dialog opens. The
 * gate and the share input are held by reference and have to outlive its use of them.
 */
#include "main/tasktracker.h"

#include "api/sharelink.h"
#include "api/taskfeedback.h"
#include "main/actiongate.h"
#include "main/filelistmodel.h"
#include "main/hometexts.h"
#include "main/shareinputstate.h"
#include "session/taskfollower.h"
#include "text/messages.h"
#include "text/visibletext.h"
#include "widgets/extraction_feedback/extractionfeedbackviewmodel.h"

using namespace quarlo;

TaskTracker::TaskTracker(ActionGate &gate, ShareInputState &share, NetworkSettings network,
                         std::chrono::milliseconds pollPeriod, QObject *parent)
    : QObject(parent), m_gate(gate), m_share(share), m_network(std::move(network)),
      m_follower(new TaskFollower(pollPeriod, this)), m_files(new FileListModel(this)),
      m_feedback(new ExtractionFeedbackViewModel(this))
{
    // The status line is made of the task and the number of its files, so a change of either
    // renews it.
    connect(this, &TaskTracker::taskChanged, this, &TaskTracker::statusLineChanged);
    connect(m_files, &FileListModel::countChanged, this, &TaskTracker::statusLineChanged);
    connect(m_follower, &TaskFollower::taskChanged, this, &TaskTracker::taskArrived);
    connect(m_follower, &TaskFollower::filesChanged, this,
            [this] { m_files->reset(m_follower->filesTid(), m_follower->files()); });
    connect(m_follower, &TaskFollower::taskStopped, this,
            [this] { m_gate.setNotice(stopNotice(*m_follower->task())); });
    connect(m_follower, &TaskFollower::pollFailed, this,
            [this](const QString &reason) { m_gate.setNotice(messages::pollFailed(reason)); });
}

TaskTracker::~TaskTracker() = default;

void TaskTracker::setApi(NetdiskApi *api)
{
    m_follower->setApi(api);
}

bool TaskTracker::hasTask() const
{
    return m_follower->task().has_value();
}

QString TaskTracker::lineLabel() const
{
    return visibleText(taskLineLabel(m_follower->task().value_or(TaskRecord())));
}

bool TaskTracker::hasAttempts() const
{
    return m_follower->task() && m_follower->task()->attemptCount() > 0;
}

QString TaskTracker::statusLine() const
{
    return visibleText(taskStatusLine(m_follower->task().value_or(TaskRecord()), m_files->count()));
}

void TaskTracker::extract()
{
    m_gate.run([this] { return extractBody(); });
}

QCoro::Task<> TaskTracker::extractBody()
{
    // Parsing comes first: a link that does not parse throws here, before submit() is called.
    const ShareLink share = parseShare(m_share.linkText(), m_network);
    const QString code = selectExtractionCode(m_share.linkText(), m_share.codeText(), m_network);
    co_await m_follower->submit(share.link, code);
}

void TaskTracker::restoreTask()
{
    m_gate.run([this] { return restoreBody(); });
}

QCoro::Task<> TaskTracker::restoreBody()
{
    co_await m_follower->restore();
}

void TaskTracker::stopPolling()
{
    m_follower->stopPolling();
}

void TaskTracker::close()
{
    m_follower->close();
}

void TaskTracker::taskArrived()
{
    const TaskRecord &task = *m_follower->task();
    Q_EMIT taskChanged();
    m_feedback->setTask(task);

    // The dialog opens by itself for a new task, and for a status that is news: neither of the
    // running ones nor the one last seen.
    const bool running = task.status() == TaskStatus::pending || task.status() == TaskStatus::importing;
    // m_feedbackTid starts out empty, so the first task that has a tid counts as new.
    const bool isNew = m_feedbackTid != task.tid();
    // For one tid, going from pending to importing is no news, a following ready is, and a second
    // ready is not.
    const bool statusIsNews = !running && m_feedbackStatus != task.statusText();
    // Stored even when the dialog does not open, so a status is judged once; after an unmounted
    // gate has refused the dialog, the same status does not try again.
    m_feedbackTid = task.tid();
    m_feedbackStatus = task.statusText();
    // A task that succeeded on its first line does not open the dialog by itself.
    if ((isNew || statusIsNews) && (task.statusClass() != TaskStatusClass::ready || task.attemptCount() > 1))
        showFeedback();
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
