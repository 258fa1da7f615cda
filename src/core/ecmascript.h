#pragma once

#include <QString>

namespace quarlo {

// ECMAScript's white space (the class \s of its regular expressions and the set of its trim).
// PCRE's \s, which QRegularExpression uses, is a different set, so patterns that mean
// ECMAScript's \s spell it out with ecmaSpaceClass().
bool isEcmaSpace(QChar c);

// The class as a QRegularExpression (PCRE2) bracket expression.
QString ecmaSpaceClass();

// text without ECMAScript white space at either end.
QString trimEcmaSpace(const QString &text);

// text without any ECMAScript white space.
QString removeEcmaSpace(const QString &text);

} // namespace quarlo
