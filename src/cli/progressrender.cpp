#include "progressrender.h"

#include "download/jobtexts.h"
#include "sizelabel.h"
#include "text/visibletext.h"

#include <algorithm>
#include <cmath>

namespace quarlo::cli {

namespace {

constexpr int barWidth = 16;

bool isGoing(DownloadState state)
{
    return state == DownloadState::waiting || state == DownloadState::downloading ||
           state == DownloadState::paused;
}

double fraction(qint64 received, qint64 size)
{
    if (size <= 0)
        return received >= size ? 1.0 : 0.0;
    return std::clamp(double(received) / double(size), 0.0, 1.0);
}

QString bar(double done)
{
    const int filled = int(std::floor(done * barWidth));
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
           QString(barWidth - filled, QLatin1Char('-')) + QLatin1Char(']');
}

QString percent(double done)
{
    return QString::number(int(std::floor(done * 100))).rightJustified(3) + QLatin1Char('%');
}

// What follows the name on a bar line.
QString barTail(qint64 received, qint64 size, double speed, const QString &state)
{
    const double done = fraction(received, size);
    return QLatin1Char(' ') + bar(done) + QLatin1Char(' ') + percent(done) + QLatin1Char(' ') +
           sizeLabel(double(received)) + QStringLiteral(" / ") + sizeLabel(double(size)) + QLatin1Char(' ') +
           sizeLabel(speed) + QStringLiteral("/s ETA ") + etaLabel(size - received, speed) +
           (state.isEmpty() ? QString() : QLatin1Char(' ') + state);
}

// name, cut so that name and tail fit width; the tail is cut as a last resort.
QString fitLine(const QString &name, const QString &tail, int width)
{
    const int room = width - displayWidth(tail);
    if (room >= 8)
        return elide(name, room) + tail;
    return elide(elide(name, 8) + tail, width);
}

} // namespace

JobSnapshot JobSnapshot::of(const DownloadJob &job)
{
    return {visibleText(job.name),
            job.state,
            job.phase,
            job.received,
            job.size,
            job.speed,
            job.error ? std::optional(visibleText(*job.error)) : std::nullopt};
}

QString stateLabel(const JobSnapshot &job)
{
    return stateText(job.state, job.phase);
}

QString etaLabel(qint64 remainingBytes, double speed)
{
    if (remainingBytes <= 0)
        return QStringLiteral("00:00");
    if (!(speed > 0))
        return QStringLiteral("--:--");
    const double seconds = std::ceil(double(remainingBytes) / speed);
    if (seconds >= 100.0 * 3600)
        return QStringLiteral("--:--");
    const qint64 total = qint64(seconds);
    const qint64 hours = total / 3600;
    const QString minutesSeconds = QStringLiteral("%1:%2")
                                       .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
                                       .arg(total % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QString::number(hours) + QLatin1Char(':') + minutesSeconds : minutesSeconds;
}

QStringList progressFrame(const QList<JobSnapshot> &jobs, int width)
{
    QStringList lines;
    qint64 received = 0;
    qint64 size = 0;
    double speed = 0;
    int finished = 0;
    for (const JobSnapshot &job : jobs) {
        received += job.received;
        size += job.size;
        speed += job.speed;
        // While bytes flow the bar says it all; otherwise the state tells why they do not.
        const QString state =
            job.state == DownloadState::downloading && job.speed > 0 ? QString() : stateLabel(job);
        if (isGoing(job.state))
            lines.append(fitLine(job.name, barTail(job.received, job.size, job.speed, state), width));
        else
            ++finished;
    }
    const QString total = QStringLiteral("总计 %1/%2 个文件").arg(finished).arg(jobs.size());
    lines.append(fitLine(total, barTail(received, size, speed, QString()), width));
    return lines;
}

QString plainLine(const JobSnapshot &job)
{
    const double done = fraction(job.received, job.size);
    QString line = job.name + QStringLiteral(" · ") + stateLabel(job) + QStringLiteral(" · ") +
                   sizeLabel(double(job.received)) + QStringLiteral(" / ") + sizeLabel(double(job.size)) +
                   QStringLiteral(" · ") + QString::number(int(std::floor(done * 100))) + QLatin1Char('%');
    if (job.state == DownloadState::downloading)
        line += QStringLiteral(" · ") + sizeLabel(job.speed) + QStringLiteral("/s · ETA ") +
                etaLabel(job.size - job.received, job.speed);
    if (job.error)
        line += QStringLiteral(" · ") + *job.error;
    return line;
}

QString endLine(const JobSnapshot &job)
{
    QString line = stateLabel(job) + QStringLiteral("：") + job.name;
    if (job.state == DownloadState::failed && job.error)
        line += QStringLiteral(" · ") + *job.error;
    return line;
}

} // namespace quarlo::cli
