/*
 * Turns exceptions of any type into text for display.
 */
#include "errors.h"

namespace quarlo {

// Converts m_text because text is already moved from; m_text must stay declared before m_utf8.
Failure::Failure(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}

QString errorText(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->text();
    return QString::fromUtf8(error.what());
}

QString currentErrorText()
{
    try {
        // Rethrows to recover the type; outside a handler this calls std::terminate.
        throw;
    } catch (const std::exception &error) {
        return errorText(error);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

} // namespace quarlo
