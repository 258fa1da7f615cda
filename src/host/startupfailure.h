#pragma once

#include <QString>

namespace quarlo::host {

// Tells the user why the program cannot start. Everywhere the message goes to the log (on Windows
// a debugger's output); on Windows a message box shows it as well, since a program started from
// the desktop has no console to write it to. Returns when the user has dismissed the box.
void reportStartupFailure(const QString &message);

// The caption of that message box: the program's name.
QString startupFailureCaption();

} // namespace quarlo::host
