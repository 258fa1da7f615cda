// A stand-in for quarlo_downloader.exe, for the installer's own test where the desktop program
// cannot be built for Windows (Qt Quick is not in the cross-built Qt). It is never shipped: an
// installer that holds it says so in its name, its title and its install folder.
//
// With "--window <milliseconds>" it shows a window titled like the program's. Asked to close, the
// window goes at once and the process stays that much longer, as the program does while it ends
// its session: an installer must wait for the process, not the window, before it replaces files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "?"
#endif

namespace {

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    std::printf("quarlo_downloader.exe stand-in %s: installer test only, not a release\n", STANDIN_VERSION);
    std::fflush(stdout);
    if (argc != 3 || std::strcmp(argv[1], "--window") != 0)
        return 0;
    const DWORD linger = DWORD(std::strtoul(argv[2], nullptr, 10));
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuarloStandInWindow";
    if (!RegisterClassW(&windowClass))
        return 3;
    if (!CreateWindowExW(0, windowClass.lpszClassName, L"鲸梭快传", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                         nullptr, nullptr, windowClass.hInstance, nullptr))
        return 3;
    std::puts("window");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    std::puts("window closed");
    std::fflush(stdout);
    Sleep(linger);
    return 0;
}
