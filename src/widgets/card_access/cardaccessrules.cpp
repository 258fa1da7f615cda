#include "cardaccessrules.h"

#include "ecmascript.h"

bool canSubmitCard(const QString &text, bool busy)
{
    return !busy && !quarlo::trimEcmaSpace(text).isEmpty();
}

bool CardAccessRules::canSubmit(const QString &text, bool busy) const
{
    return canSubmitCard(text, busy);
}
