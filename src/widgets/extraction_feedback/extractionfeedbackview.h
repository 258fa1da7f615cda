#pragma once

#include "api/taskfeedback.h"
#include "quarlo_app_export.h"

#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the progress dialog shows for the task it follows: every text, colour and flag ready to
// bind. Each task object given replaces all of it at once.
class QUARLO_APP_EXPORT ExtractionFeedbackView : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Given the task by the task tracking")
    Q_PROPERTY(QColor accent READ accent NOTIFY displayChanged)
    // An icon name, or "progress" for a spinning circle.
    Q_PROPERTY(QString sign READ sign NOTIFY displayChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY displayChanged)
    Q_PROPERTY(QString subLine READ subLine NOTIFY displayChanged)
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY displayChanged)
    Q_PROPERTY(QString chargeHint READ chargeHint NOTIFY displayChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY displayChanged)
    Q_PROPERTY(bool failureBlock READ failureBlock NOTIFY displayChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY displayChanged)
    // {title, detail, sign} of the attempts shown.
    Q_PROPERTY(QVariantList attemptRows READ attemptRows NOTIFY displayChanged)

public:
    explicit ExtractionFeedbackView(QObject *parent = nullptr);

    void setTask(const QJsonObject &task);

    QColor accent() const { return QColor::fromRgba(m_display.accent); }
    QString sign() const { return m_display.sign; }
    QString heading() const { return m_display.heading; }
    QString subLine() const { return m_display.subLine; }
    bool indeterminate() const { return m_display.indeterminate; }
    QString chargeHint() const { return m_display.chargeHint; }
    QString buttonLabel() const { return m_display.buttonLabel; }
    bool failureBlock() const { return m_display.failureBlock; }
    QString failureMessage() const { return m_display.failureMessage; }
    QVariantList attemptRows() const;

Q_SIGNALS:
    void displayChanged();

private:
    FeedbackDisplay m_display;
};
