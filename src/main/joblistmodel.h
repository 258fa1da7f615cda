#pragma once

#include "download/jobs/downloadqueue.h"
#include "download/jobs/jobview.h"
#include "quarlo_app_export.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QtQml/qqmlregistration.h>

// The download list as the screen draws it: one row per job of the queue, in the order of
// adding, with the texts and flags of its row. It keeps each row's read model and tells the view
// only the rows, and the roles, that changed; the whole list when most rows changed at once.
class QUARLO_APP_EXPORT JobListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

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

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The status line under a job's progress bar.
    static QString statusLine(const quarlo::JobView &job);

Q_SIGNALS:
    void countChanged();

private:
    struct Row {
        quarlo::JobView view;
        QString statusLine;
    };
    static Row rowOf(const quarlo::DownloadJob &job);
    // The roles whose values differ between two states of a row.
    static QList<int> changedRoles(const Row &before, const Row &after);
    void schedule();
    void apply();

    quarlo::DownloadQueue *m_queue = nullptr;
    QList<Row> m_rows;
    QHash<const quarlo::DownloadJob *, int> m_rowOf;
    QSet<int> m_dirty; // rows to look at again
    bool m_scheduled = false;
};
