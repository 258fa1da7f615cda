#pragma once

#include "api/taskfeedback.h"
#include "quarlo_app_export.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the progress dialog shows for the task it follows: every text and flag ready to bind, and
// the state from which the dialog takes its colour and signs. Each task object given replaces
// all of it at once.
class QUARLO_APP_EXPORT ExtractionFeedbackViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Given the task by the task tracking")
    Q_PROPERTY(DisplayState state READ state NOTIFY displayChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY displayChanged)
    Q_PROPERTY(QString subLine READ subLine NOTIFY displayChanged)
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY displayChanged)
    Q_PROPERTY(QString chargeHint READ chargeHint NOTIFY displayChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY displayChanged)
    Q_PROPERTY(bool failureBlock READ failureBlock NOTIFY displayChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY displayChanged)
    Q_PROPERTY(QString contactLine READ contactLine CONSTANT)
    // {title, detail, state} of the attempts shown; state is an AttemptState.
    Q_PROPERTY(QVariantList attemptRows READ attemptRows NOTIFY displayChanged)

public:
    // FeedbackState, for the screen.
    enum DisplayState { Success, Failure, AwaitingConfirmation, Running, Ended };
    Q_ENUM(DisplayState)
    // quarlo::AttemptStatus, for the screen.
    enum AttemptState { AttemptRunning, AttemptReady, AttemptSubmitted, AttemptFailed };
    Q_ENUM(AttemptState)

    explicit ExtractionFeedbackViewModel(QObject *parent = nullptr);

    void setTask(const quarlo::TaskRecord &task);

    DisplayState state() const;
    QString heading() const { return m_display.heading; }
    QString subLine() const { return m_display.subLine; }
    bool indeterminate() const { return m_display.indeterminate; }
    QString chargeHint() const { return m_display.chargeHint; }
    QString buttonLabel() const { return m_display.buttonLabel; }
    bool failureBlock() const { return m_display.failureBlock; }
    QString failureMessage() const { return m_display.failureMessage; }
    QString contactLine() const;
    QVariantList attemptRows() const;

Q_SIGNALS:
    void displayChanged();

private:
    FeedbackDisplay m_display;
};
