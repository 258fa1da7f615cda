#pragma once

#include "api/taskrecords.h"
#include "quarlo_app_export.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The file entries of one ready task, as the result list shows them. The list knows the task
// it belongs to, so a download started from it always names that task.
//
// A share may hold thousands of files: the list shows those whose names hold the filter's text
// (all of them while it is empty), and each entry can be chosen for a download of the chosen
// ones. Rows are the shown entries; a row's entry keeps its choice while the filter hides it.
class QUARLO_APP_EXPORT FileListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the task tracker")
    // Every entry of the task, shown or not.
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int shownCount READ shownCount NOTIFY shownChanged)
    Q_PROPERTY(int chosenCount READ chosenCount NOTIFY chosenChanged)
    // Whether every shown entry is chosen (false while none is shown).
    Q_PROPERTY(bool allShownChosen READ allShownChosen NOTIFY chosenChanged)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterTextChanged)

public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        SizeTextRole,
        ChosenRole,
    };

    using QAbstractListModel::QAbstractListModel;

    // A new list: nothing chosen, no filter.
    void reset(const QString &tid, QList<quarlo::FileEntry> entries);
    void clear();
    // The text form of the tid of the task the entries belong to; empty while there are none.
    QString tid() const { return m_tid; }
    const QList<quarlo::FileEntry> &entries() const { return m_entries; }
    int count() const { return int(m_entries.size()); }
    int shownCount() const { return int(m_shown.size()); }
    int chosenCount() const { return m_chosenCount; }
    bool allShownChosen() const;
    QString filterText() const { return m_filter; }
    void setFilterText(const QString &text);

    // The entry a row shows; none for a row that is not there.
    const quarlo::FileEntry *entryAt(int row) const;
    // The chosen entries, shown or not, in the task's order.
    QList<quarlo::FileEntry> chosenEntries() const;
    Q_INVOKABLE void setChosen(int row, bool chosen);
    Q_INVOKABLE void toggleChosen(int row);
    // Chooses every shown entry, or none of them; hidden entries keep their choice.
    Q_INVOKABLE void chooseAllShown(bool chosen);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
    void shownChanged();
    void chosenChanged();
    void filterTextChanged();

private:
    QString titleOf(const quarlo::FileEntry &entry) const;
    void refilter();

    QString m_tid;
    QList<quarlo::FileEntry> m_entries;
    QList<bool> m_chosen; // by entry
    QList<int> m_shown;   // entry of each row
    QStringList m_titles; // by entry, as shown
    int m_chosenCount = 0;
    QString m_filter;
};
