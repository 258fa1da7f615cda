/*
 * Keeps one computed FeedbackDisplay and serves it to QML through getters. setTask replaces it and
 * passes the service's texts through the visible-text helpers before anything can read them.
 */
#include "widgets/extraction_feedback/extractionfeedbackview.h"

#include "text/visibletext.h"

using quarlo::visibleLines;
using quarlo::visibleText;

// An empty task object fills the display, so bindings have values before the first setTask.
ExtractionFeedbackView::ExtractionFeedbackView(QObject *parent)
    : QObject(parent), m_display(feedbackDisplay(QJsonObject()))
{
}

void ExtractionFeedbackView::setTask(const QJsonObject &task)
{
    m_display = feedbackDisplay(task);
    // Line names, reasons and errors come from the service: shown, never applied.
    for (QString *text : {&m_display.heading, &m_display.subLine, &m_display.failureMessage})
        *text = visibleLines(*text);
    for (AttemptRow &row : m_display.rows) {
        row.title = visibleText(row.title);
        row.detail = visibleLines(row.detail);
    }
    // Emitted last: bindings reread the getters during the signal.
    Q_EMIT displayChanged();
}

QVariantList ExtractionFeedbackView::attemptRows() const
{
    QVariantList rows;
    for (const AttemptRow &row : m_display.rows)
        rows.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("detail"), row.detail},
                                {QStringLiteral("sign"), row.sign}});
    return rows;
}
