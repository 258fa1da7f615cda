#include "widgets/extraction_feedback/extractionfeedbackview.h"

ExtractionFeedbackView::ExtractionFeedbackView(QObject *parent)
    : QObject(parent), m_display(feedbackDisplay(QJsonObject()))
{
}

void ExtractionFeedbackView::setTask(const QJsonObject &task)
{
    m_display = feedbackDisplay(task);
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
