#pragma once

#include <QString>
#include <QStringList>

class QIODevice;
class QJsonDocument;

namespace quarlo::cli {

// Everything the command line prints goes through here, which makes it the one place where text
// from outside (names, the service's own errors, task ids) is made harmless: each line is shown
// through visibleText, field by field between the tabs that separate columns, so no character of
// it can move the cursor, change colours, write the clipboard or reverse the text around it.
//
// On a terminal the writer also keeps the progress board: a frame of lines at the bottom, redrawn
// in place, with every message (output, errors, log lines) printed above it so that the next
// redraw does not erase it. Elsewhere nothing is redrawn and only the messages are written.
//
// Used from the thread of the event loop only: a message from another thread (a log line) is
// handed over first, with QMetaObject::invokeMethod.
class TerminalWriter
{
public:
    TerminalWriter(QIODevice *output, QIODevice *errors, bool terminal)
        : m_output(output), m_errors(errors), m_terminal(terminal)
    {
    }

    bool isTerminal() const { return m_terminal; }

    // Replaces the frame drawn last (terminal only; ignored otherwise). columns is the terminal's
    // width the lines were fitted to: when it has shrunk since the last frame, a terminal that
    // rewraps its lines has spread that frame over more rows, and the erase goes up over all of
    // them.
    void drawFrame(const QStringList &lines, int columns);
    // Erases the frame and forgets it (terminal only).
    void clearFrame();
    // Leaves the frame on the screen as it is and forgets it: what is printed next goes below.
    void releaseFrame();

    // A line that stays, on the standard output: above the frame on a terminal.
    void printLine(const QString &line);
    // A line that stays, on the standard error: above the frame when both share a terminal.
    // Errors, notices and log lines go here.
    void printError(const QString &line);

private:
    void eraseFrame(QByteArray &bytes, int columns) const;
    QByteArray frameBytes() const;

    QIODevice *m_output;
    QIODevice *m_errors;
    bool m_terminal;
    QStringList m_frame; // the lines on screen below the lasting ones
    int m_frameColumns = 0;
};

// A line of text as the terminal may show it: see TerminalWriter.
QString terminalLine(const QString &line);

// A JSON document as one line of output: compact, and with every character that visibleText would
// make visible written as a \u escape, so that a program reading it gets the true text back while
// a terminal showing it gets nothing it would act on.
QByteArray jsonLine(const QJsonDocument &document);

} // namespace quarlo::cli
