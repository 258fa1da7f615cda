#pragma once

#include "taskbarprogress.h"

#include <QtGlobal>
#include <memory>

namespace quarlo::host {

#ifdef Q_OS_WIN
// A window's taskbar button: the progress it shows (ITaskbarList3) and a flash (FlashWindowEx).
// The button may not exist yet when the window is new, and Explorer makes it anew after a restart:
// what was last asked for is shown again each time the system says the button has been made.
// Every call returns at once; a system without a taskbar leaves the button as it was.
class TaskbarButton
{
public:
    explicit TaskbarButton(quintptr window); // the window's HWND
    ~TaskbarButton();
    TaskbarButton(const TaskbarButton &) = delete;
    TaskbarButton &operator=(const TaskbarButton &) = delete;

    void show(const TaskbarDisplay &display);
    // Flashes the button once, unless the window is in front (the user is looking already).
    // True when it flashed.
    bool flashUnlessInFront();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
#endif

} // namespace quarlo::host
