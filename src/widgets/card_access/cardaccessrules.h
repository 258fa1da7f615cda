#pragma once

#include "quarlo_app_export.h"

#include <QString>

// Whether the card panel may ask for a login now: no action runs and the field holds more than
// white space. The same rule enables the verify button and lets Enter submit.
QUARLO_APP_EXPORT bool canSubmitCard(const QString &text, bool busy);
