#include "startupfailure.h"

#include <QDebug>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace quarlo::host {

QString startupFailureCaption()
{
    return QStringLiteral("鲸梭快传");
}

void reportStartupFailure(const QString &message)
{
    qCritical().noquote() << message;
#ifdef Q_OS_WIN
    // No owner window: there is none yet, or it is the one that failed. MB_SETFOREGROUND, since a
    // program that has shown nothing else would otherwise open its box behind the window it was
    // started from.
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(message.utf16()),
                reinterpret_cast<const wchar_t *>(startupFailureCaption().utf16()),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
#endif
}

} // namespace quarlo::host
