#pragma once

#include "taskbarprogress.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

class JobListModel;

namespace quarlo::host {

// Follows the downloads that the window shows (its root object's property "jobs": the page's job
// list, which a card switch replaces) and hands their overall progress to `show`, at most once
// per `interval` (while downloads run their list changes many times a second), and calls
// `allDone` when every download of a batch has been saved (TaskbarProgress); either may be empty.
// Whatever else follows the list (the guard against sleep) gets it at the same time.
class TaskbarFeed : public QObject
{
    Q_OBJECT

public:
    using Show = std::function<void(const TaskbarDisplay &display)>;

    TaskbarFeed(QObject &root, Show show, std::function<void()> allDone,
                std::chrono::milliseconds interval = std::chrono::milliseconds(250),
                QObject *parent = nullptr);

    using Listener = std::function<void(const QList<TaskbarJob> &jobs)>;
    void setListener(Listener listener) { m_listener = std::move(listener); }

    // The list's downloads as the taskbar sees them.
    static QList<TaskbarJob> jobsOf(const JobListModel &jobs);

private Q_SLOTS:
    void followJobs();

private:
    void schedule();
    void update();

    QObject &m_root;
    Show m_show;
    std::function<void()> m_allDone;
    Listener m_listener;
    QPointer<JobListModel> m_jobs;
    QList<QMetaObject::Connection> m_connections;
    QTimer m_timer;
    TaskbarProgress m_progress;
};

} // namespace quarlo::host
