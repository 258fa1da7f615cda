#pragma once

#include "quarlo_app_export.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

// The one-action-at-a-time convention of the page, shared by all its controllers: `busy` while
// an action runs (the screen disables what would start another), the notice line that every
// action clears when it starts and that its failure fills, and whether the page is still shown.
class QUARLO_APP_EXPORT ActionGate : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // The notice reports something that went as asked (a hand-off taken up, its files queued),
    // not a failure or a refusal: the screen styles the two apart.
    Q_PROPERTY(bool noticeIsGood READ noticeIsGood NOTIFY noticeChanged)

public:
    enum class NoticeKind { problem, good };

    using QObject::QObject;

    bool busy() const { return m_busy; }
    QString notice() const { return m_notice; }
    bool noticeIsGood() const { return m_noticeKind == NoticeKind::good; }
    void setNotice(const QString &text, NoticeKind kind = NoticeKind::problem);
    // The user has read the notice and put it away.
    Q_INVOKABLE void dismissNotice() { setNotice(QString()); }

    // Between start-up and disposal. Continuations after a wait change nothing once it is false.
    bool mounted() const { return m_mounted; }
    void mount() { m_mounted = true; }
    void unmount() { m_mounted = false; }

    // Runs body as an action: refused while busy; a failure becomes the notice; afterwards
    // actionEnded is emitted if the page is still shown.
    QCoro::Task<> run(std::function<QCoro::Task<>()> body);
    // Makes the page busy for good, without an action: nothing may start while it shuts down.
    // False when an action runs.
    bool closeForShutdown();

Q_SIGNALS:
    void busyChanged();
    void noticeChanged();
    void actionEnded();

private:
    void setBusy(bool busy);

    bool m_busy = false;
    bool m_mounted = false;
    QString m_notice;
    NoticeKind m_noticeKind = NoticeKind::problem;
};
