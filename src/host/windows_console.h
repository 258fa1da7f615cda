#pragma once

#include <QtGlobal>

namespace quarlo::host {

#ifdef Q_OS_WIN
// Where a standard stream of the process leads, judged from its handle before the console is set
// up. Only a stream that leads nowhere is bound to the console: one redirected to a file, a pipe
// or NUL stays where the user sent it.
enum class StreamTarget {
    none,      // no usable handle: a graphical program started without redirection
    console,   // a console's screen buffer
    redirected // a file, a pipe, or a character device that is no console (NUL is one)
};
StreamTarget streamTarget(void *handle);

// A graphical program has no console of its own: started from a console window it writes there
// (so a start-up failure is readable), under a debugger without one it opens its own. A failure
// of either is ignored; the program then simply writes nowhere. Redirected streams are left as
// they are.
void attachConsole();
#endif

} // namespace quarlo::host
