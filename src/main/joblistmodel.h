#pragma once

#include "quarlo_app_export.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace quarlo {
class DownloadQueue;
class DownloadJob;
} // namespace quarlo

// The download list as the screen draws it: one row per job of the queue, in the order of
// adding, with the texts and flags of its row.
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
    // Jobs changed: rows are added or redrawn on the next turn of the event loop, once for all
    // the changes made until then.
    void refresh();
    quarlo::DownloadJob *jobAt(int row) const;
    int count() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The status line under a job's progress bar.
    static QString statusLine(const quarlo::DownloadJob &job);

Q_SIGNALS:
    void countChanged();

private:
    void apply();

    quarlo::DownloadQueue *m_queue = nullptr;
    int m_rows = 0;
    bool m_scheduled = false;
};
