#pragma once

#include <QString>
#include <QStringView>

namespace quarlo {

// Characters that change how text around them is shown without showing themselves: the C0 and C1
// controls, DEL, the bidirectional controls (U+061C, U+200E, U+200F, U+202A–U+202E,
// U+2066–U+2069) and the invisible ones (U+200B, U+2060–U+2064, U+FEFF). A name holding one can
// pass for another name ("abc" U+202E "gpj.exe" shows as "abcexe.jpg"). ZWNJ and ZWJ (U+200C,
// U+200D) are not among them: emoji sequences and several scripts need them.
bool isDisguisingCharacter(char32_t c);

// Text from outside (the service, a share, the user) as it may be shown on a screen or a
// terminal: each disguising character is made visible instead of applied. C0 controls and DEL
// become their control pictures (U+2400–U+241F, U+2421), every other one "<U+XXXX>"; the line
// and paragraph separators become "<U+2028>" and "<U+2029>" too, so the text stays on one line;
// a lone surrogate becomes U+FFFD.
QString visibleText(QStringView text);

// visibleText of each line of a text that is meant to span lines: the line feeds stay.
QString visibleLines(QStringView text);

} // namespace quarlo
