#pragma once

#include <QtGlobal>

namespace quarlo::host {

#ifdef Q_OS_WIN
// A graphical program has no console of its own: started from a console window it writes there
// (so a start-up failure is readable), under a debugger without one it opens its own. A failure
// of either is ignored; the program then simply writes nowhere.
void attachConsole();
#endif

} // namespace quarlo::host
