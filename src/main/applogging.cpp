/*
 * Warnings and above show by default; debug and info need enabling.
 */
#include "main/applogging.h"

Q_LOGGING_CATEGORY(lcApp, "quarlo.app", QtWarningMsg)
