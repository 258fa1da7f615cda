#pragma once

#include <QString>

namespace quarlo::host {

// The per-user registration of the quarlodl: scheme with Windows (HKCU\Software\Classes), run
// once by the installer as "quarlo_downloader --register-scheme"; the program itself never
// writes to the registry otherwise. Only built on Windows.
bool registerScheme(const QString &executablePath);
bool unregisterScheme();

} // namespace quarlo::host
