/*
 * Shows a TaskbarDisplay on a window's taskbar button and flashes the button on request. show()
 * records the wanted display and applies it, and the native event filter applies the recorded one
 * again when the system announces a new button for the window. Both go through connect(), which
 * creates the ITaskbarList3 object on first need and again after a release.
 */
#include "windows_taskbar.h"

#ifdef Q_OS_WIN

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <algorithm>
// clang-format off
#include <windows.h>
#include <shobjidl.h>
// clang-format on

namespace quarlo::host {

namespace {

// CLSID_TaskbarList, spelled out so that no import library has to provide it.
constexpr CLSID taskbarListClass = {
    0x56FDF344, 0xFD6D, 0x11d0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};

TBPFLAG flagOf(TaskbarDisplay::State state)
{
    switch (state) {
    case TaskbarDisplay::State::none:
        break;
    case TaskbarDisplay::State::normal:
        return TBPF_NORMAL;
    case TaskbarDisplay::State::paused:
        return TBPF_PAUSED;
    case TaskbarDisplay::State::error:
        return TBPF_ERROR;
    case TaskbarDisplay::State::indeterminate:
        return TBPF_INDETERMINATE;
    }
    return TBPF_NOPROGRESS;
}

} // namespace

// Is itself the event filter, so the application refers to it from the constructor until the
// destructor takes it out.
struct TaskbarButton::Private : QAbstractNativeEventFilter {
    HWND window = nullptr;
    UINT buttonCreated = 0;
    bool comStarted = false;
    ITaskbarList3 *taskbar = nullptr;
    TaskbarDisplay shown;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        // Zero means that registering the message failed; the filter then reacts to nothing.
        if (buttonCreated != 0 && msg->hwnd == window && msg->message == buttonCreated) {
            release(); // Explorer (again): a new list for the new button
            apply();
        }
        // The message goes on to Qt and the window in either case.
        return false;
    }

    bool connect()
    {
        if (taskbar)
            return true;
        void *object = nullptr;
        // A failure leaves the pointer null, so the next apply() tries again.
        if (FAILED(CoCreateInstance(taskbarListClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskbarList3),
                                    &object)))
            return false;
        taskbar = static_cast<ITaskbarList3 *>(object);
        if (FAILED(taskbar->HrInit())) {
            release();
            return false;
        }
        return true;
    }

    void release()
    {
        if (taskbar)
            taskbar->Release();
        taskbar = nullptr;
    }

    void apply()
    {
        if (!connect())
            return;
        taskbar->SetProgressState(window, flagOf(shown.state));
        // Setting a value would end the indeterminate animation and bring back a bar where none is
        // wanted. A total of zero, as when downloads of unknown size are paused, is sent as 0 of
        // 1.
        if (shown.state != TaskbarDisplay::State::none && shown.state != TaskbarDisplay::State::indeterminate)
            taskbar->SetProgressValue(window, shown.completed, std::max<quint64>(shown.total, 1));
    }
};

TaskbarButton::TaskbarButton(quintptr window) : d(std::make_unique<Private>())
{
    d->window = reinterpret_cast<HWND>(window);
    // The thread's COM apartment: Qt's window system has made one already on the thread that
    // draws; joined (and left again at the end) only where there is none yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, for an apartment this thread already has, is a success as well and needs its own
    // CoUninitialize. A failed call must not be balanced by one.
    d->comStarted = SUCCEEDED(com);
    d->buttonCreated = RegisterWindowMessageW(L"TaskbarButtonCreated");
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installNativeEventFilter(d.get());
}

TaskbarButton::~TaskbarButton()
{
    // The filter goes first, so that no message can create a new list after the release; the list
    // must go before COM is left.
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(d.get());
    d->release();
    if (d->comStarted)
        CoUninitialize();
}

void TaskbarButton::show(const TaskbarDisplay &display)
{
    // The recorded display begins as none, so asking for none at first does nothing.
    if (display == d->shown)
        return;
    d->shown = display;
    d->apply();
}

bool TaskbarButton::flashUnlessInFront()
{
    if (GetForegroundWindow() == d->window)
        return false;
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = d->window;
    flash.dwFlags = FLASHW_TRAY;
    flash.uCount = 1;
    FlashWindowEx(&flash);
    return true;
}

} // namespace quarlo::host

#endif
