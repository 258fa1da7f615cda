#pragma once

#include "download/jobs/downloadqueue.h"
#include "download/jobs/jobview.h"
#include "quarlo_app_export.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QtQml/qqmlregistration.h>

// The download list as the screen draws it: one row per file of the queue's jobs, in the order of
// adding, with the texts and flags of its row. A file queued again (after it was cancelled) takes
// its old row; rows of finished and cancelled files can be cleared away (the queue keeps its
// jobs). It keeps each row's read model and tells the view only the rows, and the roles, that
// changed; the whole list when most rows changed at once.
class QUARLO_APP_EXPORT JobListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // All rows together: "已完成 2/5 · 总进度 40% · 1.5 MB/s" (the speed while any file runs).
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    // Bytes there of all rows not cancelled, from 0 to 1.
    Q_PROPERTY(double overallProgress READ overallProgress NOTIFY summaryChanged)
    // Rows that clearFinished would take away.
    Q_PROPERTY(int finishedCount READ finishedCount NOTIFY summaryChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        StatusLineRole,
        ProgressRole,
        IndeterminateRole,
        ErrorRole,
        CanPauseRole,
        CanResumeRole,
        CanCancelRole,
        DoneRole,
    };

    explicit JobListModel(QObject *parent = nullptr);

    void setQueue(quarlo::DownloadQueue *queue);
    // A job of the queue changed: its row is added or redrawn on the next turn of the event loop,
    // once for all the changes made until then.
    void jobChanged(const quarlo::DownloadJob &job, quarlo::JobChange change);
    quarlo::DownloadJob *jobAt(int row) const;
    int count() const;
    QString summary() const { return m_summary; }
    double overallProgress() const { return m_overallProgress; }
    int finishedCount() const { return m_finishedCount; }
    // Takes the rows of done and cancelled files out of the list; the queue clears their jobs, so
    // that such a file can be queued again (a whole file then counts as done at once).
    Q_INVOKABLE void clearFinished();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The status line under a job's progress bar; a running transfer's with its share in per
    // cent and the time it still needs at its speed.
    static QString statusLine(const quarlo::JobView &job);

Q_SIGNALS:
    void countChanged();
    void summaryChanged();

private:
    struct Row {
        quarlo::DownloadJob *job = nullptr;
        quarlo::JobView view;
        QString statusLine;
    };
    static Row rowOf(quarlo::DownloadJob &job);
    static QString fileKey(const quarlo::DownloadJob &job);
    void reindex();
    void summarise();
    // The roles whose values differ between two states of a row.
    static QList<int> changedRoles(const Row &before, const Row &after);
    void schedule();
    void apply();

    quarlo::DownloadQueue *m_queue = nullptr;
    QList<Row> m_rows;
    QHash<const quarlo::DownloadJob *, int> m_rowOf;
    QHash<QString, int> m_rowOfFile;
    qsizetype m_seenJobs = 0; // the queue's jobs looked at so far (jobs are only ever appended)
    QSet<int> m_dirty;        // rows to look at again
    bool m_scheduled = false;
    QString m_summary;
    double m_overallProgress = 0;
    int m_finishedCount = 0;
};
