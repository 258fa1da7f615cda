#include "terminalwriter.h"

#include <QIODevice>

namespace quarlo::cli {

namespace {

// Cursor to the start of the line, clear it: the frame's lines are rewritten, never appended.
const QByteArray clearLine = QByteArrayLiteral("\r\x1b[2K");

} // namespace

void TerminalWriter::eraseFrame(QByteArray &bytes)
{
    // The frame ends with a line break, so the cursor sits below its last line.
    if (!m_frame.isEmpty())
        bytes += "\x1b[" + QByteArray::number(m_frame.size()) + 'A';
    bytes += "\r\x1b[0J";
}

void TerminalWriter::drawFrame(const QStringList &lines)
{
    if (!m_terminal)
        return;
    QByteArray bytes;
    eraseFrame(bytes);
    for (const QString &line : lines)
        bytes += clearLine + line.toUtf8() + '\n';
    m_frame = lines;
    write(bytes);
}

void TerminalWriter::printLine(const QString &line)
{
    if (!m_terminal) {
        write(line.toUtf8() + '\n');
        return;
    }
    QByteArray bytes;
    eraseFrame(bytes);
    bytes += clearLine + line.toUtf8() + '\n';
    for (const QString &frameLine : std::as_const(m_frame))
        bytes += clearLine + frameLine.toUtf8() + '\n';
    write(bytes);
}

void TerminalWriter::write(const QByteArray &bytes)
{
    m_output->write(bytes);
}

} // namespace quarlo::cli
