/*
 * Builds the registry values that tie the link scheme to an executable, and writes or removes them
 * under HKEY_CURRENT_USER. Both directions share the same key paths and quoting: registering
 * clears the class and writes the list in order, while unregistering reads the open command back
 * and deletes the class only if that command fits the given executable.
 */
#include "windows_registration.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <string>
#include <windows.h>
#endif

namespace quarlo::host {

namespace {

QString schemeKey(const QString &classesKey)
{
    return classesKey + QStringLiteral("\\quarlodl");
}

QString commandKey(const QString &classesKey)
{
    return schemeKey(classesKey) + QStringLiteral("\\shell\\open\\command");
}

QString quoted(const QString &path)
{
    return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"');
}

} // namespace

QList<RegistryValue> schemeRegistration(const QString &executablePath, const QString &classesKey)
{
    const QString scheme = schemeKey(classesKey);
    // Windows takes a class for a link scheme by the presence of its "URL Protocol" value, and
    // puts the link in place of %1 when it runs the command.
    return {
        {scheme, QString(), QStringLiteral("URL:鲸梭快传")},
        {scheme, QStringLiteral("URL Protocol"), QString()},
        {scheme + QStringLiteral("\\DefaultIcon"), QString(), quoted(executablePath) + QStringLiteral(",0")},
        {commandKey(classesKey), QString(), quoted(executablePath) + QStringLiteral(" \"%1\"")},
    };
}

bool commandStartsProgram(const QString &command, const QString &executablePath)
{
    const QString program = quoted(executablePath);
    const QString rest = QStringLiteral(" \"%1\"");
    // The length leaves no room between program and link: a command with --x between them starts
    // and ends correctly but is four characters too long.
    return command.size() == program.size() + rest.size() &&
           command.startsWith(program, Qt::CaseInsensitive) && command.endsWith(rest);
}

#ifdef Q_OS_WIN

namespace {

bool setString(const RegistryValue &value)
{
    HKEY key = nullptr;
    const std::wstring path = value.key.toStdWString();
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring name = value.name.toStdWString();
    const std::wstring text = value.data.toStdWString();
    // The registry counts bytes, not characters: "abc" takes (3 + 1) * 2 = 8.
    const DWORD bytes = DWORD((text.size() + 1) * sizeof(wchar_t)); // with the terminating zero
    const LSTATUS status = RegSetValueExW(key, value.name.isEmpty() ? nullptr : name.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE *>(text.c_str()), bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The key's default value; *found tells whether there is one.
QString defaultString(const QString &keyPath, bool *found)
{
    *found = false;
    const std::wstring path = keyPath.toStdWString();
    DWORD bytes = 0;
    // Asks for the size alone. A value that is not REG_SZ fails here and counts as not found.
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return QString();
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = DWORD(text.size() * sizeof(wchar_t));
    // If the value has outgrown the buffer since the first call, this fails and counts as not
    // found too.
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS)
        return QString();
    *found = true;
    return QString::fromWCharArray(text.c_str()); // up to the terminating zero
}

} // namespace

bool registerScheme(const QString &executablePath, const QString &classesKey)
{
    // A registration of another program may have left keys we do not write (a DDE verb, say):
    // start from an empty class so that only ours is there.
    const std::wstring scheme = schemeKey(classesKey).toStdWString();
    const LSTATUS cleared = RegDeleteTreeW(HKEY_CURRENT_USER, scheme.c_str());
    // A missing class is the normal case of a first registration.
    if (cleared != ERROR_SUCCESS && cleared != ERROR_FILE_NOT_FOUND)
        return false;
    for (const RegistryValue &value : schemeRegistration(executablePath, classesKey)) {
        if (!setString(value))
            return false;
    }
    return true;
}

bool unregisterScheme(const QString &executablePath, const QString &classesKey)
{
    bool found = false;
    const QString command = defaultString(commandKey(classesKey), &found);
    if (!found || !commandStartsProgram(command, executablePath))
        return true; // not ours (or not there): left as it is
    const std::wstring scheme = schemeKey(classesKey).toStdWString();
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, scheme.c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

#endif

} // namespace quarlo::host
