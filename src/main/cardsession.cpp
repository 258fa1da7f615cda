/*
 * Runs the card login and the history request as actions of the gate and publishes their results
 * through signals. A login checks and normalizes the typed code, awaits the answer, stores the
 * card and then runs the follow-up set for it. The history action stays open while its dialog is
 * shown, until closeHistory or release completes the wait. After the service calls, the bodies
 * test that the object still exists and the gate is mounted before they touch members.
 */
#include "main/cardsession.h"

#include "api/netdiskapi.h"
#include "api/taskfeedback.h"
#include "ecmascript.h"
#include "errors.h"
#include "main/actiongate.h"
#include "main/hometexts.h"
#include "text/visibletext.h"
#include "widgets/card_access/cardaccessrules.h"

#include <QJsonArray>
#include <QPointer>

using namespace quarlo;

CardSession::CardSession(ActionGate &gate, QObject *parent) : QObject(parent), m_gate(gate)
{
    // Whether submitting is possible depends on the gate's busy state as well as on the text, so
    // both sources raise canSubmitChanged.
    connect(&m_gate, &ActionGate::busyChanged, this, &CardSession::canSubmitChanged);
}

void CardSession::setCardInput(const QString &text)
{
    if (m_cardInput == text)
        return;
    m_cardInput = text;
    Q_EMIT cardInputChanged();
    Q_EMIT canSubmitChanged();
}

bool CardSession::canSubmit() const
{
    return canSubmitCard(m_cardInput, m_gate.busy());
}

QString CardSession::quotaLine() const
{
    return visibleText(::quotaLine(m_card.value_or(QJsonObject())));
}

QString CardSession::expiryLine() const
{
    return ::expiryLine(m_card.value_or(QJsonObject()));
}

void CardSession::updateCard(QJsonObject card)
{
    m_card = std::move(card);
    Q_EMIT cardChanged();
}

void CardSession::login()
{
    runLogin();
}

QCoro::Task<> CardSession::runLogin()
{
    return m_gate.run([this] { return loginBody(); });
}

QCoro::Task<> CardSession::loginBody()
{
    if (trimEcmaSpace(m_cardInput).isEmpty())
        throw ApiFailure(QStringLiteral("请输入卡密"));
    // Kept in a local because the field can change during the wait; m_cardCode then holds exactly
    // what was sent.
    const QString code = normalizedCardCode(m_cardInput);
    QPointer<CardSession> self(this);
    const QJsonObject answer = co_await m_api->login(code);
    if (!self || !m_gate.mounted())
        co_return;
    const QJsonValue card = answer.value(QStringLiteral("card"));
    // Checked before members change, so a malformed answer leaves the earlier card and the typed
    // text in place.
    if (!card.isObject())
        throw ApiFailure(QStringLiteral("服务响应格式无效"));
    // Set ahead of updateCard, so that slots of cardChanged read the code and the card of the same
    // login.
    m_cardCode = code;
    updateCard(card.toObject());
    setCardInput(QString());
    if (m_afterLogin)
        co_await m_afterLogin();
}

void CardSession::history()
{
    runHistory();
}

QCoro::Task<> CardSession::runHistory()
{
    return m_gate.run([this] { return historyBody(); });
}

QCoro::Task<> CardSession::historyBody()
{
    QPointer<CardSession> self(this);
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract/history"));
    if (!self || !m_gate.mounted())
        co_return;
    m_historyRows.clear();
    for (const HistoryRow &row : ::historyRows(answer.value(QStringLiteral("items")).toArray()))
        m_historyRows.append(QVariantMap{{QStringLiteral("title"), visibleText(row.title)},
                                         {QStringLiteral("subtitle"), visibleLines(row.subtitle)}});
    // Each dialog needs a fresh completion, as the previous one is already complete and would end
    // the wait at once. The local copy keeps the wait independent of this object's life.
    m_historyClosed = Completion();
    const Completion closed = m_historyClosed;
    m_historyOpen = true;
    Q_EMIT historyChanged();
    co_await closed.wait();
    if (!self || !m_gate.mounted())
        co_return;
    m_historyOpen = false;
    m_historyRows.clear();
    Q_EMIT historyChanged();
}

void CardSession::closeHistory()
{
    m_historyClosed.complete();
}

void CardSession::release()
{
    m_historyClosed.complete();
}
