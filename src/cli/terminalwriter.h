#pragma once

#include <QString>
#include <QStringList>

class QIODevice;

namespace quarlo::cli {

// Writes the download display to one output. On a terminal the progress frame stays at the
// bottom and is redrawn in place, with lasting lines printed above it; elsewhere nothing is
// redrawn and only lasting lines are written.
class TerminalWriter
{
public:
    TerminalWriter(QIODevice *output, bool terminal) : m_output(output), m_terminal(terminal) {}

    bool isTerminal() const { return m_terminal; }

    // Replaces the frame drawn last (terminal only; ignored otherwise).
    void drawFrame(const QStringList &lines);
    // A line that stays: above the frame on a terminal.
    void printLine(const QString &line);

private:
    void eraseFrame(QByteArray &bytes);
    void write(const QByteArray &bytes);

    QIODevice *m_output;
    bool m_terminal;
    QStringList m_frame; // the lines on screen below the lasting ones
};

} // namespace quarlo::cli
