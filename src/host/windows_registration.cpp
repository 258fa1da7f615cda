#include "windows_registration.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <QDir>
#include <string>
#include <windows.h>

namespace quarlo::host {

namespace {

const wchar_t schemeKey[] = L"Software\\Classes\\quarlodl";

bool setString(HKEY parent, const wchar_t *subKey, const wchar_t *name, const QString &value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::wstring text = value.toStdWString();
    const DWORD bytes = DWORD((text.size() + 1) * sizeof(wchar_t)); // with the terminating zero
    const LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()), bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

} // namespace

bool registerScheme(const QString &executablePath)
{
    const QString executable = QDir::toNativeSeparators(executablePath);
    const QString command = QLatin1Char('"') + executable + QStringLiteral("\" \"%1\"");
    const std::wstring commandKey = std::wstring(schemeKey) + L"\\shell\\open\\command";
    return setString(HKEY_CURRENT_USER, schemeKey, nullptr, QStringLiteral("URL:鲸梭快传")) &&
           setString(HKEY_CURRENT_USER, schemeKey, L"URL Protocol", QString()) &&
           setString(HKEY_CURRENT_USER, commandKey.c_str(), nullptr, command);
}

bool unregisterScheme()
{
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, schemeKey);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

} // namespace quarlo::host

#endif
