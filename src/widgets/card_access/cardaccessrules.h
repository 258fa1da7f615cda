#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Whether the card panel may ask for a login now: no action runs and the field holds more than
// white space. The same rule enables the verify button and lets Enter submit.
bool canSubmitCard(const QString &text, bool busy);

class CardAccessRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE bool canSubmit(const QString &text, bool busy) const;
};
