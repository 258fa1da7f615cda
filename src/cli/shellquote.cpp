#include "shellquote.h"

namespace quarlo::cli {

Shell nativeShell()
{
#ifdef Q_OS_WIN
    return Shell::windows;
#else
    return Shell::posix;
#endif
}

namespace {

bool allPlain(const QString &text, const QString &alsoPlain)
{
    for (const QChar c : text) {
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                           alsoPlain.contains(c);
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

QString shellQuoted(const QString &argument, Shell shell)
{
    if (shell == Shell::posix) {
        if (!argument.isEmpty() && allPlain(argument, QStringLiteral("_@%+=:,./-")))
            return argument;
        QString quoted = argument;
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    // A drive path like C:\Users\x needs no quotes; anything else that either shell could take
    // apart is quoted.
    if (!argument.isEmpty() && allPlain(argument, QStringLiteral("_+:,./\\-")))
        return argument;
    QString quoted = argument;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    // Backslashes before the closing quote would escape it for the program's own argument split.
    qsizetype trailing = 0;
    while (trailing < quoted.size() && quoted.at(quoted.size() - 1 - trailing) == QLatin1Char('\\'))
        ++trailing;
    quoted += QString(trailing, QLatin1Char('\\'));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString shellCommand(const QStringList &words, Shell shell)
{
    QStringList quoted;
    for (const QString &word : words)
        quoted.append(shellQuoted(word, shell));
    return quoted.join(QLatin1Char(' '));
}

} // namespace quarlo::cli
