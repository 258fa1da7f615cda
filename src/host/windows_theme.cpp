#include "windows_theme.h"

#ifdef Q_OS_WIN

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWindow>
#include <dwmapi.h>
#include <windows.h>

namespace quarlo::host {

namespace {

// Older SDK headers lack the name; the value is stable since Windows 10 20H1.
constexpr DWORD immersiveDarkModeAttribute = 20;

void applySystemTheme(HWND window)
{
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size) != ERROR_SUCCESS)
        return; // the title bar keeps the system's default look
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, immersiveDarkModeAttribute, &dark, sizeof(dark));
}

// A child of the window; its base removes it from the application's filters when it goes.
class ThemeFollower : public QObject, public QAbstractNativeEventFilter
{
public:
    explicit ThemeFollower(QWindow &window) : QObject(&window), m_window(&window) {}

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        // A closed window has no native window any more, and winId() would make a new one: for
        // every message of the process, a re-made window and more messages, so that the process
        // never got to its end. Only a window that still has its native one is looked at.
        if (eventType != "windows_generic_MSG" || !m_window || !m_window->handle())
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        const HWND window = reinterpret_cast<HWND>(m_window->winId());
        if (msg->hwnd != window)
            return false;
        // The app theme switch arrives as a settings change named ImmersiveColorSet; a
        // colourisation change is re-read too.
        const bool themeChanged =
            msg->message == WM_DWMCOLORIZATIONCOLORCHANGED ||
            (msg->message == WM_SETTINGCHANGE && msg->lParam &&
             lstrcmpW(reinterpret_cast<const wchar_t *>(msg->lParam), L"ImmersiveColorSet") == 0);
        if (themeChanged)
            applySystemTheme(window);
        return false; // Qt handles the message as well
    }

private:
    QPointer<QWindow> m_window;
};

} // namespace

void followSystemTheme(QWindow &window)
{
    applySystemTheme(reinterpret_cast<HWND>(window.winId()));
    QCoreApplication::instance()->installNativeEventFilter(new ThemeFollower(window));
}

} // namespace quarlo::host

#endif
