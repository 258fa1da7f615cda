/*
 * Keeps one FeedbackDisplay, computed from the last task record, and serves it to QML. setTask
 * cleans the texts, then a single signal covers all that depends on the task. States are
 * translated to the QML enums only when read.
 */
#include "widgets/extraction_feedback/extractionfeedbackviewmodel.h"

#include "text/messages.h"
#include "text/visibletext.h"

using quarlo::visibleLines;
using quarlo::visibleText;

namespace {

ExtractionFeedbackViewModel::AttemptState attemptState(quarlo::AttemptStatus status)
{
    switch (status) {
    case quarlo::AttemptStatus::ready:
        return ExtractionFeedbackViewModel::AttemptReady;
    case quarlo::AttemptStatus::submitted:
        return ExtractionFeedbackViewModel::AttemptSubmitted;
    case quarlo::AttemptStatus::failed:
        return ExtractionFeedbackViewModel::AttemptFailed;
    // Running shares the fallback after the switch, so a value outside the enum also reads as
    // AttemptRunning. Without a default label the compiler can warn when a new status has no case.
    case quarlo::AttemptStatus::running:
        break;
    }
    return ExtractionFeedbackViewModel::AttemptRunning;
}

} // namespace

ExtractionFeedbackViewModel::ExtractionFeedbackViewModel(QObject *parent)
    : QObject(parent), m_display(feedbackDisplay(quarlo::TaskRecord()))
{
}

void ExtractionFeedbackViewModel::setTask(const quarlo::TaskRecord &task)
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

ExtractionFeedbackViewModel::DisplayState ExtractionFeedbackViewModel::state() const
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
        // As in attemptState, the last case falls out to the final return, so an unlisted state
        // shows as Ended.
        break;
    }
    return Ended;
}

QString ExtractionFeedbackViewModel::contactLine() const
{
    return quarlo::messages::contactMerchant();
}

QVariantList ExtractionFeedbackViewModel::attemptRows() const
{
    QVariantList rows;
    // The state enters the map as a plain int, which QML can compare with AttemptFailed and its
    // siblings.
    for (const AttemptRow &row : m_display.rows)
        rows.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("detail"), row.detail},
                                {QStringLiteral("state"), int(attemptState(row.status))}});
    return rows;
}
