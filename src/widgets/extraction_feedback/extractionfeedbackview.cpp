#include "widgets/extraction_feedback/extractionfeedbackview.h"

#include "text/messages.h"
#include "text/visibletext.h"

using quarlo::visibleLines;
using quarlo::visibleText;

namespace {

ExtractionFeedbackView::AttemptState attemptState(quarlo::AttemptStatus status)
{
    switch (status) {
    case quarlo::AttemptStatus::ready:
        return ExtractionFeedbackView::AttemptReady;
    case quarlo::AttemptStatus::submitted:
        return ExtractionFeedbackView::AttemptSubmitted;
    case quarlo::AttemptStatus::failed:
        return ExtractionFeedbackView::AttemptFailed;
    case quarlo::AttemptStatus::running:
        break;
    }
    return ExtractionFeedbackView::AttemptRunning;
}

} // namespace

ExtractionFeedbackView::ExtractionFeedbackView(QObject *parent)
    : QObject(parent), m_display(feedbackDisplay(quarlo::TaskRecord()))
{
}

void ExtractionFeedbackView::setTask(const quarlo::TaskRecord &task)
{
    m_display = feedbackDisplay(task);
    // Line names, reasons and errors come from the service: shown, never applied.
    for (QString *text : {&m_display.heading, &m_display.subLine, &m_display.failureMessage})
        *text = visibleLines(*text);
    for (AttemptRow &row : m_display.rows) {
        row.title = visibleText(row.title);
        row.detail = visibleLines(row.detail);
    }
    Q_EMIT displayChanged();
}

ExtractionFeedbackView::DisplayState ExtractionFeedbackView::state() const
{
    switch (m_display.state) {
    case FeedbackState::success:
        return Success;
    case FeedbackState::failure:
        return Failure;
    case FeedbackState::awaitingConfirmation:
        return AwaitingConfirmation;
    case FeedbackState::running:
        return Running;
    case FeedbackState::ended:
        break;
    }
    return Ended;
}

QString ExtractionFeedbackView::contactLine() const
{
    return quarlo::messages::contactMerchant();
}

QVariantList ExtractionFeedbackView::attemptRows() const
{
    QVariantList rows;
    for (const AttemptRow &row : m_display.rows)
        rows.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("detail"), row.detail},
                                {QStringLiteral("state"), int(attemptState(row.status))}});
    return rows;
}
