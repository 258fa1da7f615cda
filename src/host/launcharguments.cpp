#include "launcharguments.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <string>
// shellapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif

namespace quarlo::host {

#ifdef Q_OS_WIN

namespace {

// Windows hands the command line over as UTF-16, which may hold a lone surrogate that no UTF-8
// text can carry: such an argument arrives as the empty text rather than a repaired one.
QString wellFormedOrEmpty(const wchar_t *argument)
{
    const QString text = QString::fromWCharArray(argument);
    return text.isValidUtf16() ? text : QString();
}

} // namespace

QStringList launchArguments(int, char *[])
{
    return splitCommandLine(GetCommandLineW());
}

QStringList splitCommandLine(const wchar_t *commandLine)
{
    QStringList arguments;
    int count = 0;
    wchar_t **list = CommandLineToArgvW(commandLine, &count);
    if (!list)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.append(wellFormedOrEmpty(list[i]));
    LocalFree(list);
    return arguments;
}

QString executablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return QString();
        if (length < path.size())
            return QString::fromWCharArray(path.data(), int(length));
        path.resize(path.size() * 2);
    }
}

#else

QStringList launchArguments(int argc, char *argv[])
{
    // The same decoding QCoreApplication::arguments() applies on Unix.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

#endif

} // namespace quarlo::host
