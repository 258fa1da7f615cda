#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Facts about the program that the screens show.
class AppInfo : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    using QObject::QObject;
    QString title() const;
    QString version() const;
};
