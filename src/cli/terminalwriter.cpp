#include "terminalwriter.h"

#include "text/visibletext.h"
#include "textwidth.h"

#include <QIODevice>
#include <QJsonDocument>
#include <algorithm>

namespace quarlo::cli {

namespace {

// Cursor to the start of the line, clear it: the frame's lines are rewritten, never appended.
const QByteArray clearLine = QByteArrayLiteral("\r\x1b[2K");

} // namespace

QString terminalLine(const QString &line)
{
    QStringList fields = line.split(QLatin1Char('\t'));
    for (QString &field : fields)
        field = visibleText(field);
    return fields.join(QLatin1Char('\t'));
}

QByteArray jsonLine(const QJsonDocument &document)
{
    // Outside a string a JSON text holds only ASCII punctuation, digits and letters, so each
    // character escaped here is inside a string, where "\uXXXX" means the same character.
    const QString text = QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (isDisguisingCharacter(c.unicode()) || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped.toUtf8() + '\n';
}

void TerminalWriter::eraseFrame(QByteArray &bytes, int columns) const
{
    // The frame ends with a line break, so the cursor sits below its last line.
    qsizetype rows = m_frame.size();
    if (columns > 0 && columns < m_frameColumns) {
        rows = 0;
        for (const QString &line : m_frame)
            rows += std::max(1, (displayWidth(line) + columns - 1) / columns);
    }
    if (rows > 0)
        bytes += "\x1b[" + QByteArray::number(rows) + 'A';
    bytes += "\r\x1b[0J";
}

QByteArray TerminalWriter::frameBytes() const
{
    QByteArray bytes;
    for (const QString &line : m_frame)
        bytes += clearLine + terminalLine(line).toUtf8() + '\n';
    return bytes;
}

void TerminalWriter::drawFrame(const QStringList &lines, int columns)
{
    if (!m_terminal)
        return;
    QByteArray bytes;
    eraseFrame(bytes, columns);
    m_frame = lines;
    m_frameColumns = columns;
    m_output->write(bytes + frameBytes());
}

void TerminalWriter::clearFrame()
{
    if (!m_terminal || m_frame.isEmpty())
        return;
    QByteArray bytes;
    eraseFrame(bytes, m_frameColumns);
    m_frame.clear();
    m_output->write(bytes);
}

void TerminalWriter::releaseFrame()
{
    m_frame.clear();
}

void TerminalWriter::printLine(const QString &line)
{
    const QByteArray text = terminalLine(line).toUtf8() + '\n';
    if (!m_terminal || m_frame.isEmpty()) {
        m_output->write(text);
        return;
    }
    QByteArray bytes;
    eraseFrame(bytes, m_frameColumns);
    m_output->write(bytes + clearLine + text + frameBytes());
}

void TerminalWriter::printError(const QString &line)
{
    const QByteArray text = terminalLine(line).toUtf8() + '\n';
    if (!m_terminal || m_frame.isEmpty()) {
        m_errors->write(text);
        return;
    }
    // Both outputs are written unbuffered, so the three writes reach the terminal in this order.
    QByteArray erase;
    eraseFrame(erase, m_frameColumns);
    m_output->write(erase);
    m_errors->write(text);
    m_output->write(frameBytes());
}

} // namespace quarlo::cli
