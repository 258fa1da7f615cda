#pragma once

#include <QString>
#include <QStringView>

namespace quarlo::cli {

// The columns a terminal gives text, counted per grapheme cluster from the Unicode Character
// Database's East Asian width: wide and full-width characters take two, combining marks and
// joiners none. A cluster of several visible parts (an emoji ZWJ sequence, a skin-tone modifier)
// counts the sum of its parts, the most any terminal gives it: a terminal that draws it as one
// two-column picture then leaves a few columns blank, where a count too small would wrap the
// line. A cluster with the emoji presentation selector (U+FE0F) takes at least two.
int displayWidth(QStringView text);

// text cut to at most width columns, ending in "…" when cut; a grapheme cluster (a letter with its
// marks, an emoji sequence) is kept whole or left out whole.
QString elide(const QString &text, int width);

} // namespace quarlo::cli
