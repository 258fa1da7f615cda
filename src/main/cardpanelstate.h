#pragma once

#include "api/taskrecords.h"
#include "async/completion.h"
#include "quarlo_app_export.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace quarlo {
class ServiceSession;
} // namespace quarlo

class ActionGate;

// The state of the access card panel and the card header: the code field, the login (through the
// core's session), the card's header lines and its extraction history.
class QUARLO_APP_EXPORT CardPanelState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home page state")
    Q_PROPERTY(QString cardInput READ cardInput WRITE setCardInput NOTIFY cardInputChanged)
    // The card panel's rule for its button and the Enter key.
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY cardChanged)
    Q_PROPERTY(QString cardCode READ cardCode NOTIFY cardChanged)
    Q_PROPERTY(QString quotaLine READ quotaLine NOTIFY cardChanged)
    Q_PROPERTY(QString expiryLine READ expiryLine NOTIFY cardChanged)
    Q_PROPERTY(bool historyOpen READ historyOpen NOTIFY historyChanged)
    // {title, subtitle} of each past extraction.
    // {title, subtitle, tid} of each past extraction; tid is empty where the service named none.
    Q_PROPERTY(QVariantList historyRows READ historyRows NOTIFY historyChanged)
    // What the history dialog says when the card has no past extraction.
    Q_PROPERTY(QString emptyHistoryText READ emptyHistoryText CONSTANT)

public:
    explicit CardPanelState(ActionGate &gate, QObject *parent = nullptr);

    void setService(quarlo::ServiceSession *service) { m_service = service; }
    // Continues a successful login inside its action: brings back the card's latest task.
    void setAfterLogin(std::function<QCoro::Task<>()> afterLogin) { m_afterLogin = std::move(afterLogin); }

    Q_INVOKABLE void login();
    Q_INVOKABLE void history();
    Q_INVOKABLE void closeHistory();
    // A row of the history that names its task (its "tid" is not empty) opens that task: the
    // dialog closes, and the task is taken up once the history's action is over.
    Q_INVOKABLE void openPastTask(int row);
    // The page goes away: a history dialog that is waited for counts as closed.
    void release();

    QString cardInput() const { return m_cardInput; }
    void setCardInput(const QString &text);
    bool canSubmit() const;
    bool loggedIn() const { return m_card.has_value(); }
    QString cardCode() const { return m_cardCode; }
    QString quotaLine() const;
    QString expiryLine() const;
    bool historyOpen() const { return m_historyOpen; }
    QVariantList historyRows() const { return m_historyRows; }
    QString emptyHistoryText() const;

    // An extraction answer may carry the card with its new remaining uses.
    void updateCard(const quarlo::CardInfo &card);

Q_SIGNALS:
    void cardInputChanged();
    void canSubmitChanged();
    void cardChanged();
    void historyChanged();
    void pastTaskChosen(const QString &tid);

private:
    QCoro::Task<> loginBody();
    QCoro::Task<> historyBody();

    ActionGate &m_gate;
    quarlo::ServiceSession *m_service = nullptr;
    std::function<QCoro::Task<>()> m_afterLogin;
    QString m_cardInput;
    QString m_cardCode;
    std::optional<quarlo::CardInfo> m_card;
    bool m_historyOpen = false;
    QVariantList m_historyRows;
    quarlo::Completion m_historyClosed;
};
