#pragma once

#include "quarlo_app_export.h"
#include "settings.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The share input: the link field, the extraction code field, and what the link field holds by
// the extraction's own parsing rules. Any change of the link field, even a cursor move, clears
// the code field.
class QUARLO_APP_EXPORT ShareInputState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(QString linkText READ linkText WRITE setLinkText NOTIFY linkTextChanged)
    Q_PROPERTY(QString codeText READ codeText WRITE setCodeText NOTIFY codeTextChanged)
    Q_PROPERTY(QString detectedCode READ detectedCode NOTIFY inspectionChanged)
    Q_PROPERTY(bool linkValid READ linkValid NOTIFY inspectionChanged)
    // The start of a share address, shown while the link field is empty.
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)

public:
    explicit ShareInputState(quarlo::NetworkSettings network, QObject *parent = nullptr);

    QString linkText() const { return m_linkText; }
    void setLinkText(const QString &text);
    QString codeText() const { return m_codeText; }
    void setCodeText(const QString &text);
    QString detectedCode() const { return m_detectedCode; }
    bool linkValid() const { return m_linkValid; }
    QString placeholder() const;

    // The link field's cursor or selection moved.
    Q_INVOKABLE void linkCursorMoved();

Q_SIGNALS:
    void linkTextChanged();
    void codeTextChanged();
    void inspectionChanged();

private:
    void resynchronise();

    quarlo::NetworkSettings m_network;
    QString m_linkText;
    QString m_codeText;
    QString m_detectedCode;
    bool m_linkValid = false;
};
