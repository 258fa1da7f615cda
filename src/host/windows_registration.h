#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace quarlo::host {

// The per-user registration of the quarlodl: scheme with Windows (HKCU\Software\Classes). The
// installer writes the same values; "quarlo_downloader --register-scheme" and
// "--unregister-scheme" do it for a copy that was not installed. The program itself never writes
// to the registry otherwise.

// One registry value under HKEY_CURRENT_USER: the key's path, the value's name (empty: the key's
// default value) and its text.
struct RegistryValue {
    QString key;
    QString name;
    QString data;

    friend bool operator==(const RegistryValue &, const RegistryValue &) = default;
};

inline const QString defaultClassesKey = QStringLiteral("Software\\Classes");

// What the registration writes for the program at executablePath (a native Windows path):
// the URL class, its icon (the program's own, icon 0) and the command that receives the link.
QList<RegistryValue> schemeRegistration(const QString &executablePath,
                                        const QString &classesKey = defaultClassesKey);

// Whether a registered open command starts the program at executablePath. Windows compares
// paths without regard to case; anything but the program as the quoted first word, followed
// by the link, is someone else's.
bool commandStartsProgram(const QString &command, const QString &executablePath);

#ifdef Q_OS_WIN
bool registerScheme(const QString &executablePath, const QString &classesKey = defaultClassesKey);

// Removes the registration only when its command starts this program: another copy, or another
// program that took the scheme since, keeps it. True when nothing of ours is left.
bool unregisterScheme(const QString &executablePath, const QString &classesKey = defaultClassesKey);
#endif

} // namespace quarlo::host
