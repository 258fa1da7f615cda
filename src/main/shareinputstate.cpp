/*
 * Keeps the code and validity that parsing gives for the link text, and renews them on each new
 * text or reported cursor move. Both ways lead through resynchronise(), which also drops whatever
 * was typed as the code.
 */
#include "main/shareinputstate.h"

#include "api/sharelink.h"
#include "errors.h"

ShareInputState::ShareInputState(quarlo::NetworkSettings network, QObject *parent)
    : QObject(parent), m_network(std::move(network))
{
}

void ShareInputState::setLinkText(const QString &text)
{
    if (m_linkText == text)
        return;
    m_linkText = text;
    Q_EMIT linkTextChanged();
    resynchronise();
}

void ShareInputState::setCodeText(const QString &text)
{
    if (m_codeText == text)
        return;
    m_codeText = text;
    Q_EMIT codeTextChanged();
}

QString ShareInputState::placeholder() const
{
    return QStringLiteral("https://") + m_network.shareHost + QStringLiteral("/s/…");
}

void ShareInputState::linkCursorMoved()
{
    resynchronise();
}

void ShareInputState::resynchronise()
{
    bool valid = false;
    QString code;
    try {
        code = quarlo::parseShare(m_linkText, m_network).code;
        valid = true;
    } catch (const quarlo::ApiFailure &) {
        // No share address in the text: nothing to show but the hint.
    }
    setCodeText(QString());
    // Both values share one signal, so it is sent once even when both change, and not at all when
    // a parse gives the same result.
    if (m_detectedCode == code && m_linkValid == valid)
        return;
    m_detectedCode = code;
    m_linkValid = valid;
    Q_EMIT inspectionChanged();
}
