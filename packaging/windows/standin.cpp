// A stand-in for quarlo_downloader.exe, for the installer's own test where the desktop program
// cannot be built for Windows (Qt Quick is not in the cross-built Qt). It is never shipped: an
// installer that holds it says so in its name, its title and its install folder.
#include <cstdio>

int main()
{
    std::puts("quarlo_downloader.exe stand-in: installer test only, not a release");
    return 0;
}
