// What Windows says of the top-level windows of the session, for the tests under wine: one line
// per window, tab-separated: handle, process id, visible (0/1), the window's rectangle with its
// frame (left, top, width, height), its class and its title (UTF-8).
//   windowprobe.exe
#include <cstdio>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

BOOL CALLBACK printWindow(HWND window, LPARAM)
{
    wchar_t className[256] = {};
    wchar_t title[512] = {};
    GetClassNameW(window, className, 256);
    GetWindowTextW(window, title, 512);
    RECT frame{};
    GetWindowRect(window, &frame);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    std::printf("%llu\t%lu\t%d\t%ld\t%ld\t%ld\t%ld\t%s\t%s\n",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)), process,
                IsWindowVisible(window) ? 1 : 0, frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top, utf8(className).c_str(), utf8(title).c_str());
    return TRUE;
}

} // namespace

int main()
{
    EnumWindows(printWindow, 0);
    return 0;
}
