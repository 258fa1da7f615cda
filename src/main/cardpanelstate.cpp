#include "main/cardpanelstate.h"

#include "api/netdiskapi.h"
#include "api/taskfeedback.h"
#include "main/actiongate.h"
#include "main/hometexts.h"
#include "session/servicesession.h"
#include "text/messages.h"
#include "text/visibletext.h"
#include "widgets/card_access/cardaccessrules.h"

#include <QPointer>

using namespace quarlo;

CardPanelState::CardPanelState(ActionGate &gate, QObject *parent) : QObject(parent), m_gate(gate)
{
    // canSubmit() depends on the gate's busy flag as well as on the input.
    connect(&m_gate, &ActionGate::busyChanged, this, &CardPanelState::canSubmitChanged);
}

void CardPanelState::setCardInput(const QString &text)
{
    if (m_cardInput == text)
        return;
    m_cardInput = text;
    Q_EMIT cardInputChanged();
    Q_EMIT canSubmitChanged();
}

bool CardPanelState::canSubmit() const
{
    return canSubmitCard(m_cardInput, m_gate.busy());
}

QString CardPanelState::quotaLine() const
{
    return visibleText(::quotaLine(m_card.value_or(CardInfo())));
}

QString CardPanelState::expiryLine() const
{
    return ::expiryLine(m_card.value_or(CardInfo()));
}

void CardPanelState::updateCard(const CardInfo &card)
{
    m_card = card;
    Q_EMIT cardChanged();
}

void CardPanelState::login()
{
    m_gate.run([this] { return loginBody(); });
}

QCoro::Task<> CardPanelState::loginBody()
{
    QPointer<CardPanelState> self(this);
    const ServiceSession::LoggedIn loggedIn = co_await m_service->logIn(m_cardInput);
    // The order matters: m_gate is reached through this panel, which may be gone after the wait.
    if (!self || !m_gate.mounted())
        co_return;
    // Set before updateCard() emits cardChanged, so that its listeners find code and card
    // together.
    m_cardCode = loggedIn.cardCode;
    updateCard(loggedIn.card);
    setCardInput(QString());
    // Awaited inside the action: the page stays busy until it ends, and its failure becomes the
    // notice.
    if (m_afterLogin)
        co_await m_afterLogin();
}

QString CardPanelState::emptyHistoryText() const
{
    return messages::noHistory();
}

void CardPanelState::history()
{
    m_gate.run([this] { return historyBody(); });
}

QCoro::Task<> CardPanelState::historyBody()
{
    QPointer<CardPanelState> self(this);
    const QList<HistoryEntry> entries = co_await m_service->api().history();
    if (!self || !m_gate.mounted())
        co_return;
    m_historyRows.clear();
    for (const HistoryEntry &entry : entries) {
        const HistoryRow row = historyRow(entry);
        m_historyRows.append(
            QVariantMap{{QStringLiteral("title"), visibleText(row.title)},
                        {QStringLiteral("subtitle"), visibleLines(row.subtitle())},
                        {QStringLiteral("tid"), entry.tid().scalarText().value_or(QString())}});
    }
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

void CardPanelState::closeHistory()
{
    m_historyClosed.complete();
}

void CardPanelState::openPastTask(int row)
{
    if (!m_historyOpen || row < 0 || row >= m_historyRows.size())
        return;
    const QString tid = m_historyRows.at(row).toMap().value(QStringLiteral("tid")).toString();
    if (tid.isEmpty())
        return;
    Q_EMIT pastTaskChosen(tid);
    closeHistory();
}

void CardPanelState::release()
{
    // Lets a history action that still waits run to its end.
    m_historyClosed.complete();
}
