#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>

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

// A console sends its events to every process attached to it, the program among them once it has
// attached to the console it was started from. Ctrl-C and Ctrl-Break there are meant for the
// shell's own commands, not the window: they are ignored. Closing the console would end the
// process at once, in the middle of a write; instead `close` is called on the thread of the
// event loop (the window is closed the orderly way: downloads paused, telemetry sent), and the
// system, which ends the process once the handler returns, is held off for closeWait (it allows
// 5 seconds). The process ending on its own ends that wait. One at a time.
class ConsoleEvents
{
public:
    static constexpr std::chrono::milliseconds defaultCloseWait{4500};

    explicit ConsoleEvents(std::function<void()> close,
                           std::chrono::milliseconds closeWait = defaultCloseWait);
    ~ConsoleEvents();
    ConsoleEvents(const ConsoleEvents &) = delete;
    ConsoleEvents &operator=(const ConsoleEvents &) = delete;

    // What the handler does with a console event (CTRL_C_EVENT, …): true when it took it. Runs on
    // a thread of the system's.
    bool handle(unsigned long event);

private:
    std::function<void()> m_close;
    std::chrono::milliseconds m_closeWait;
};
#endif

} // namespace quarlo::host
