#pragma once

#include <QString>
#include <QStringList>

namespace quarlo::cli {

// The shells a printed command is meant for.
enum class Shell { posix, windows };

// The shell of the platform the program runs on.
Shell nativeShell();

// One argument written so that the shell passes it on unchanged as one word. POSIX: bare when it
// holds only characters no shell treats specially, else in single quotes (a quote inside as
// '\''). Windows: in double quotes when it holds a space or a character that cmd or PowerShell
// treats specially outside quotes; a double quote inside is doubled. Inside double quotes cmd still
// expands %name% and PowerShell $name and `: no single form is literal in both, so such text is
// left as it is.
QString shellQuoted(const QString &argument, Shell shell);

// A whole command line of such words.
QString shellCommand(const QStringList &words, Shell shell);

} // namespace quarlo::cli
