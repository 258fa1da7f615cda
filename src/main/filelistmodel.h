#pragma once

#include "api/taskrecords.h"
#include "quarlo_app_export.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The file entries of one ready task, as the result list shows them. The list knows the task
// it belongs to, so a download started from it always names that task.
class QUARLO_APP_EXPORT FileListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the task tracker")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        SizeTextRole,
    };

    using QAbstractListModel::QAbstractListModel;

    void reset(const QString &tid, QList<quarlo::FileEntry> entries);
    void clear();
    // The text form of the tid of the task the entries belong to; empty while there are none.
    QString tid() const { return m_tid; }
    const QList<quarlo::FileEntry> &entries() const { return m_entries; }
    int count() const { return int(m_entries.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QString m_tid;
    QList<quarlo::FileEntry> m_entries;
};
