#include "main/filelistmodel.h"

#include "api/jsontext.h"
#include "sizelabel.h"
#include "text/visibletext.h"

void FileListModel::reset(const QString &tid, QList<QJsonObject> entries)
{
    const int before = count();
    beginResetModel();
    m_tid = tid;
    m_entries = std::move(entries);
    endResetModel();
    if (count() != before)
        Q_EMIT countChanged();
}

void FileListModel::clear()
{
    reset(QString(), {});
}

int FileListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant FileListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const QJsonObject &entry = m_entries.at(index.row());
    switch (role) {
    case TitleRole:
        return quarlo::visibleText(quarlo::jsonText(entry.value(QStringLiteral("name"))));
    case SizeTextRole:
        return sizeLabel(entry.value(QStringLiteral("size")).toDouble());
    default:
        return {};
    }
}

QHash<int, QByteArray> FileListModel::roleNames() const
{
    return {{TitleRole, "title"}, {SizeTextRole, "sizeText"}};
}
