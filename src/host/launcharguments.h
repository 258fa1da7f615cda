#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace quarlo::host {

// The launch's arguments without the program path, read without an application object: a
// QCoreApplication made and destroyed before the QGuiApplication would leave the accessibility
// bridge without a tree, and the forward-only launch must not need a window system.
QStringList launchArguments(int argc, char *argv[]);

#ifdef Q_OS_WIN
// A command line split the way Windows splits it for the program, without the program path.
QStringList splitCommandLine(const wchar_t *commandLine);

// The running executable's path, also without an application object.
QString executablePath();
#endif

} // namespace quarlo::host
