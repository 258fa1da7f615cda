/*
 * Serves one task's entries to the view as titles and size labels, replacing tid and entries
 * together inside a model reset so that they never disagree.
 */
#include "main/filelistmodel.h"

#include "sizelabel.h"
#include "text/visibletext.h"

void FileListModel::reset(const QString &tid, QList<quarlo::FileEntry> entries)
{
    const int before = count();
    beginResetModel();
    m_tid = tid;
    m_entries = std::move(entries);
    endResetModel();
    // Replacing three entries with three others resets the model without countChanged.
    if (count() != before)
        Q_EMIT countChanged();
}

void FileListModel::clear()
{
    reset(QString(), {});
}

int FileListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant FileListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const quarlo::FileEntry &entry = m_entries.at(index.row());
    switch (role) {
    case TitleRole:
        return quarlo::visibleText(entry.name().value_or(QStringLiteral("null")));
    case SizeTextRole:
        return sizeLabel(entry.size().value_or(0));
    default:
        return {};
    }
}

QHash<int, QByteArray> FileListModel::roleNames() const
{
    return {{TitleRole, "title"}, {SizeTextRole, "sizeText"}};
}
