/*
 * Flattens what feedbackDisplay derives from a task into maps that QML reads by key. Nothing is
 * kept between calls: display computes the whole result again, so QML must call it again to see a
 * change. The literal keys are the contract with QML.
 */
#include "extractionfeedback.h"

#include <QColor>
#include <QVariantList>

namespace {

QVariantMap rowVariant(const AttemptRow &row)
{
    return {{QStringLiteral("title"), row.title},
            {QStringLiteral("detail"), row.detail},
            {QStringLiteral("sign"), row.sign}};
}

} // namespace

QVariantMap FeedbackTexts::display(const QJsonObject &task) const
{
    const FeedbackDisplay display = feedbackDisplay(task);
    QVariantList rows;
    for (const AttemptRow &row : display.rows)
        rows.append(rowVariant(row));
    // fromRgba keeps the alpha part of the accent number, which fromRgb would replace with full
    // opacity.
    return {{QStringLiteral("accent"), QColor::fromRgba(display.accent)},
            {QStringLiteral("sign"), display.sign},
            {QStringLiteral("heading"), display.heading},
            {QStringLiteral("subLine"), display.subLine},
            {QStringLiteral("indeterminate"), display.indeterminate},
            {QStringLiteral("chargeHint"), display.chargeHint},
            {QStringLiteral("buttonLabel"), display.buttonLabel},
            {QStringLiteral("failureBlock"), display.failureBlock},
            {QStringLiteral("failureMessage"), display.failureMessage},
            {QStringLiteral("rows"), rows}};
}

QString FeedbackTexts::line(const QJsonValue &value) const
{
    return extractionLine(value);
}
