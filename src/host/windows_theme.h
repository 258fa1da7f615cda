#pragma once

#include <QtGlobal>

class QWindow;

namespace quarlo::host {

#ifdef Q_OS_WIN
// Gives the window a dark title bar exactly while the user has chosen the dark app theme, and
// follows later changes of that choice. Qt 6.4 leaves the title bar light on its own.
void followSystemTheme(QWindow &window);
#endif

} // namespace quarlo::host
