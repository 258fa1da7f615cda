#pragma once

#include <QLoggingCategory>

// The desktop program's own trace: actions, the session's start and its ordered shutdown.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
