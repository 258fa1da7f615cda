#pragma once

#include "api/taskfeedback.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// The dialog's texts for QML: `display` returns the members of FeedbackDisplay as a map, rows
// as a list of maps.
class FeedbackTexts : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QVariantMap display(const QJsonObject &task) const;
    Q_INVOKABLE QString line(const QJsonValue &value) const;
};
