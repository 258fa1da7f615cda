/*
 * Checks busy first, so the text is trimmed only when idle.
 */
#include "widgets/card_access/cardaccessrules.h"

#include "ecmascript.h"

bool canSubmitCard(const QString &text, bool busy)
{
    return !busy && !quarlo::trimEcmaSpace(text).isEmpty();
}
