#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The lines of the home screen and the history dialog that are made from service data.

// "剩余 9 次 · …" from the card's quota_remain ("-" when there is none).
QString quotaLine(const QJsonObject &card);
// "到期：yyyy-MM-dd HH:mm" in local time from the card's expire_at (milliseconds since the
// epoch); empty when expire_at is not a number or lies outside the dates a clock can show.
QString expiryLine(const QJsonObject &card);
// The line label of the current task, in bold amber above its status.
QString taskLineLabel(const QJsonObject &task);
// "提取完成 · 3 个文件" for a ready task, else its progress text and percentage.
QString taskStatusLine(const QJsonObject &task, qsizetype fileCount);
// The task has extraction attempts to look at.
bool hasExtractionAttempts(const QJsonObject &task);

struct HistoryRow {
    QString title;
    QString subtitle; // two lines
};

// The rows of the history dialog; elements that are not objects are left out.
QList<HistoryRow> historyRows(const QJsonArray &items);

class HomeTexts : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // What the share link field shows while empty: the start of a share address.
    Q_PROPERTY(QString sharePlaceholder READ sharePlaceholder CONSTANT)

public:
    using QObject::QObject;

    QString sharePlaceholder() const;
    Q_INVOKABLE QString quota(const QJsonObject &card) const;
    Q_INVOKABLE QString expiry(const QJsonObject &card) const;
    Q_INVOKABLE QString taskLabel(const QJsonObject &task) const;
    Q_INVOKABLE QString taskStatus(const QJsonObject &task, int fileCount) const;
    Q_INVOKABLE bool hasAttempts(const QJsonObject &task) const;
    Q_INVOKABLE QString fileTitle(const QJsonObject &file) const;
    Q_INVOKABLE QString fileSize(const QJsonObject &file) const;
    // A list of {title, subtitle} maps.
    Q_INVOKABLE QVariantList history(const QJsonArray &items) const;
};
