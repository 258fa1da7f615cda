// The share input's view of the link field, with the extraction's own parsing rules.
#include "api/sharelink.h"
#include "errors.h"
#include "homepagestate.h"

QVariantMap HomePageState::inspectShare(const QString &text) const
{
    bool valid = false;
    QString code;
    try {
        code = quarlo::parseShare(text, m_environment.network).code;
        valid = true;
    } catch (const quarlo::ApiFailure &) {
        // No share address in the text: nothing to show but the hint.
    }
    return {{QStringLiteral("valid"), valid}, {QStringLiteral("code"), code}};
}
