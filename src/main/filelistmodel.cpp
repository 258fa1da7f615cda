#include "main/filelistmodel.h"

#include "sizelabel.h"
#include "text/visibletext.h"

#include <algorithm>

void FileListModel::reset(const QString &tid, QList<quarlo::FileEntry> entries)
{
    const int before = count();
    const bool hadFilter = !m_filter.isEmpty();
    const bool hadChosen = m_chosenCount > 0;
    beginResetModel();
    m_tid = tid;
    m_entries = std::move(entries);
    m_chosen = QList<bool>(m_entries.size(), false);
    m_chosenCount = 0;
    m_filter.clear();
    m_titles.clear();
    m_titles.reserve(m_entries.size());
    m_shown.clear();
    m_shown.reserve(m_entries.size());
    for (int entry = 0; entry < m_entries.size(); ++entry) {
        m_titles.append(titleOf(m_entries.at(entry)));
        m_shown.append(entry);
    }
    endResetModel();
    if (count() != before)
        Q_EMIT countChanged();
    Q_EMIT shownChanged();
    if (hadChosen || count() != before)
        Q_EMIT chosenChanged();
    if (hadFilter)
        Q_EMIT filterTextChanged();
}

void FileListModel::clear()
{
    reset(QString(), {});
}

QString FileListModel::titleOf(const quarlo::FileEntry &entry) const
{
    return quarlo::visibleText(entry.name().value_or(QStringLiteral("null")));
}

bool FileListModel::allShownChosen() const
{
    if (m_shown.isEmpty())
        return false;
    return std::all_of(m_shown.cbegin(), m_shown.cend(), [this](int entry) { return m_chosen.at(entry); });
}

void FileListModel::setFilterText(const QString &text)
{
    if (m_filter == text)
        return;
    m_filter = text;
    refilter();
    Q_EMIT filterTextChanged();
}

void FileListModel::refilter()
{
    const QString needle = m_filter.trimmed();
    beginResetModel();
    m_shown.clear();
    for (int entry = 0; entry < m_entries.size(); ++entry) {
        if (needle.isEmpty() || m_titles.at(entry).contains(needle, Qt::CaseInsensitive))
            m_shown.append(entry);
    }
    endResetModel();
    Q_EMIT shownChanged();
    Q_EMIT chosenChanged(); // allShownChosen follows what is shown
}

const quarlo::FileEntry *FileListModel::entryAt(int row) const
{
    if (row < 0 || row >= m_shown.size())
        return nullptr;
    return &m_entries.at(m_shown.at(row));
}

QList<quarlo::FileEntry> FileListModel::chosenEntries() const
{
    QList<quarlo::FileEntry> chosen;
    chosen.reserve(m_chosenCount);
    for (int entry = 0; entry < m_entries.size(); ++entry) {
        if (m_chosen.at(entry))
            chosen.append(m_entries.at(entry));
    }
    return chosen;
}

void FileListModel::setChosen(int row, bool chosen)
{
    if (row < 0 || row >= m_shown.size())
        return;
    const int entry = m_shown.at(row);
    if (m_chosen.at(entry) == chosen)
        return;
    m_chosen[entry] = chosen;
    m_chosenCount += chosen ? 1 : -1;
    Q_EMIT dataChanged(index(row), index(row), {ChosenRole});
    Q_EMIT chosenChanged();
}

void FileListModel::toggleChosen(int row)
{
    if (row >= 0 && row < m_shown.size())
        setChosen(row, !m_chosen.at(m_shown.at(row)));
}

void FileListModel::chooseAllShown(bool chosen)
{
    int changed = 0;
    for (const int entry : std::as_const(m_shown)) {
        if (m_chosen.at(entry) != chosen) {
            m_chosen[entry] = chosen;
            ++changed;
        }
    }
    if (changed == 0)
        return;
    m_chosenCount += chosen ? changed : -changed;
    Q_EMIT dataChanged(index(0), index(int(m_shown.size()) - 1), {ChosenRole});
    Q_EMIT chosenChanged();
}

int FileListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : shownCount();
}

QVariant FileListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= shownCount())
        return {};
    const int entry = m_shown.at(index.row());
    switch (role) {
    case TitleRole:
        return m_titles.at(entry);
    case SizeTextRole:
        return sizeLabel(m_entries.at(entry).size().value_or(0));
    case ChosenRole:
        return m_chosen.at(entry);
    default:
        return {};
    }
}

QHash<int, QByteArray> FileListModel::roleNames() const
{
    return {{TitleRole, "title"}, {SizeTextRole, "sizeText"}, {ChosenRole, "chosen"}};
}
