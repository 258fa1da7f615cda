/*
 * Measures text in terminal columns and shortens it to fit. Text is split into grapheme clusters,
 * each cluster into code points, and each code point is looked up in the range tables. Measuring
 * and cutting share that walk, so both judge a cluster by the same width.
 */
#include "textwidth.h"

#include <QList>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <iterator>

namespace quarlo::cli {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "textwidthtable.inc"

template <std::size_t N> bool contains(const CodePointRange (&table)[N], char32_t c)
{
    // The search finds the first range that starts after c, so only the range before it can hold
    // c. This needs tables sorted by first, without overlaps.
    const auto after =
        std::upper_bound(std::begin(table), std::end(table), c,
                         [](char32_t point, const CodePointRange &range) { return point < range.first; });
    return after != std::begin(table) && c <= std::prev(after)->last;
}

int codePointWidth(char32_t c)
{
    if (c < 0x300) // the common case, and nothing below it is wide or a mark
        return 1;
    if (contains(zeroWidthRanges, c))
        return 0;
    return contains(wideRanges, c) ? 2 : 1;
}

int clusterWidth(QStringView cluster)
{
    int width = 0;
    bool emojiPresentation = false;
    for (const char32_t c : cluster.toUcs4()) {
        width += codePointWidth(c);
        emojiPresentation = emojiPresentation || c == 0xFE0F;
    }
    // A one-column symbol followed by U+FE0F is raised to 2, while a larger sum stays as it is.
    return emojiPresentation ? std::max(width, 2) : width;
}

// Calls visit(cluster) for each grapheme cluster of text until it returns false.
template <typename Visit> void forEachCluster(QStringView text, Visit visit)
{
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // toNextBoundary gives -1 past the last boundary, which ends the loop, for empty text too.
    for (qsizetype end = boundaries.toNextBoundary(); end > 0; end = boundaries.toNextBoundary()) {
        if (!visit(text.sliced(start, end - start)))
            return;
        start = end;
    }
}

} // namespace

int displayWidth(QStringView text)
{
    int width = 0;
    forEachCluster(text, [&](QStringView cluster) {
        width += clusterWidth(cluster);
        return true;
    });
    return width;
}

QString elide(const QString &text, int width)
{
    if (displayWidth(text) <= width)
        return text;
    if (width <= 0)
        return {};
    const QString ellipsis = QStringLiteral("…");
    qsizetype kept = 0;
    int used = 0;
    forEachCluster(text, [&](QStringView cluster) {
        const int next = used + clusterWidth(cluster);
        // Room for the ellipsis is held back: "ab中文" takes 6 columns, so at width 4 the clusters
        // may use 3 and the result is "ab…".
        if (next > width - displayWidth(ellipsis))
            return false;
        used = next;
        kept += cluster.size();
        return true;
    });
    return text.left(kept) + ellipsis;
}

} // namespace quarlo::cli
