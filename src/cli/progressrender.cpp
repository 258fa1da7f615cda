#include "progressrender.h"

#include "download/jobs/jobtexts.h"
#include "sizelabel.h"
#include "text/visibletext.h"

#include <QDir>
#include <algorithm>
#include <cmath>

namespace quarlo::cli {

namespace {

constexpr int fullBar = 16; // inside the brackets
constexpr int shortestBar = 4;
constexpr int shortestName = 12; // a name is not cut shorter while anything else can go

bool isGoing(DownloadState state)
{
    return state == DownloadState::waiting || state == DownloadState::downloading ||
           state == DownloadState::paused;
}

// Those being fetched first: they are the ones that move.
int showOrder(DownloadState state)
{
    return state == DownloadState::downloading ? 0 : state == DownloadState::paused ? 1 : 2;
}

double fraction(qint64 received, qint64 size)
{
    if (size <= 0)
        return received >= size ? 1.0 : 0.0;
    return std::clamp(double(received) / double(size), 0.0, 1.0);
}

QString bar(double done, int inside)
{
    const int filled = int(std::floor(done * inside));
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(inside - filled, QLatin1Char('-')) +
           QLatin1Char(']');
}

QString percent(double done)
{
    return QString::number(int(std::floor(done * 100))).rightJustified(3) + QLatin1Char('%');
}

// One bar line: a head (the name, or the total's count) and what follows it. When the line is too
// wide the parts give way in this order: the name down to shortestName columns, the bar down to
// shortestBar cells and then whole, the byte counts, the speed, the ETA. The head of the total
// line, the percentage and the state stay to the end.
struct BarLine {
    QString head;
    bool headMayShrink = true;
    double done = 0;
    QString bytes;
    QString speed;
    QString eta;
    QString state;

    static BarLine of(qint64 received, qint64 size, double speed)
    {
        BarLine line;
        line.done = fraction(received, size);
        line.bytes = sizeLabel(double(received)) + QStringLiteral(" / ") + sizeLabel(double(size));
        line.speed = sizeLabel(speed) + QStringLiteral("/s");
        line.eta = QStringLiteral("ETA ") + etaLabel(size - received, speed);
        return line;
    }

    // What follows the head; barInside 0 leaves the bar out, and of the byte counts, the speed
    // and the ETA only the last `kept` are there.
    QString tail(int barInside, int kept) const
    {
        QString text;
        if (barInside > 0)
            text += QLatin1Char(' ') + bar(done, barInside);
        text += QLatin1Char(' ') + percent(done);
        const QString optional[] = {bytes, speed, eta};
        for (int i = 3 - kept; i < 3; ++i)
            text += QLatin1Char(' ') + optional[i];
        if (!state.isEmpty())
            text += QLatin1Char(' ') + state;
        return text;
    }

    QString fit(int width) const
    {
        const int headWidth = displayWidth(head);
        const int headLeast = headMayShrink ? std::min(headWidth, shortestName) : headWidth;
        const auto withHead = [&](const QString &tail) -> QString {
            return elide(head, width - displayWidth(tail)) + tail;
        };

        const QString full = tail(fullBar, 3);
        if (headLeast + displayWidth(full) <= width)
            return withHead(full);
        const int barRoom = width - headLeast - displayWidth(tail(0, 3)) - 3; // " [" and "]"
        if (barRoom >= shortestBar)
            return withHead(tail(barRoom, 3));
        for (int kept = 3; kept >= 0; --kept) {
            const QString shorter = tail(0, kept);
            if (headLeast + displayWidth(shorter) <= width)
                return withHead(shorter);
        }
        // Even the total's count gives way now, from its end; the percentage goes last.
        const QString least = tail(0, 0);
        const int headRoom = width - displayWidth(least);
        if (headRoom >= std::min(headWidth, shortestName))
            return elide(head, headRoom) + least;
        return elide(head, width);
    }
};

} // namespace

JobTally JobTally::of(const QList<JobView> &jobs)
{
    JobTally tally;
    tally.total = jobs.size();
    for (const JobView &job : jobs) {
        tally.done += job.state == DownloadState::done ? 1 : 0;
        tally.failed += job.state == DownloadState::failed ? 1 : 0;
        tally.received += job.received;
        tally.size += job.size;
        tally.speed += job.speed;
    }
    return tally;
}

QString stateLabel(const JobView &job)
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

QStringList progressFrame(const QList<JobView> &jobs, int width, int height)
{
    QList<const JobView *> going;
    for (const JobView &job : jobs) {
        if (isGoing(job.state))
            going.append(&job);
    }
    std::stable_sort(going.begin(), going.end(), [](const JobView *a, const JobView *b) {
        return showOrder(a->state) < showOrder(b->state);
    });

    // Lines above the total; when not every going file fits, the last of them says how many are
    // not shown.
    const qsizetype room = std::max(0, height - 1);
    const qsizetype shown = going.size() <= room ? going.size() : std::max<qsizetype>(0, room - 1);
    QStringList lines;
    for (const JobView *job : going.first(shown)) {
        BarLine line = BarLine::of(job->received, job->size, job->speed);
        line.head = job->name;
        // While bytes flow the bar says it all; otherwise the state tells why they do not.
        if (!(job->state == DownloadState::downloading && job->speed > 0))
            line.state = stateLabel(*job);
        lines.append(line.fit(width));
    }
    if (shown < going.size() && room > 0)
        lines.append(elide(QStringLiteral("另有 %1 个文件进行中").arg(going.size() - shown), width));

    const JobTally tally = JobTally::of(jobs);
    BarLine total = BarLine::of(tally.received, tally.size, tally.speed);
    total.head = QStringLiteral("总计 %1/%2 个文件").arg(tally.done).arg(tally.total);
    if (tally.failed > 0)
        total.head += QStringLiteral(" · %1 个失败").arg(tally.failed);
    total.headMayShrink = false;
    lines.append(total.fit(width));
    return lines;
}

QString plainLine(const JobView &job)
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

QString endLine(const JobView &job)
{
    if (job.state == DownloadState::done && job.foundSaved)
        return foundSavedText() + QStringLiteral("：") + job.savedPath;
    if (job.state == DownloadState::done)
        return stateLabel(job) + QStringLiteral("：") + job.savedPath;
    QString line = stateLabel(job) + QStringLiteral("：") + job.name;
    if (job.state == DownloadState::failed && job.error)
        line += QStringLiteral(" · ") + *job.error;
    return line;
}

bool hasEnded(DownloadState state)
{
    return state == DownloadState::done || state == DownloadState::failed ||
           state == DownloadState::cancelled;
}

QString jobFailureText(const DownloadJob &job)
{
    const QString reason = job.error().value_or(stateText(job.state(), job.phase()));
    if (!job.fileStep())
        return reason;
    // The system's own text says what went wrong, not where: that comes first.
    QString what;
    switch (*job.fileStep()) {
    case FileStep::openFolder:
        what = QStringLiteral("无法创建或打开保存文件夹 %1");
        break;
    case FileStep::createPart:
        what = QStringLiteral("无法创建临时文件 %1");
        break;
    case FileStep::writePart:
        what = QStringLiteral("无法写入临时文件 %1");
        break;
    case FileStep::syncPart:
        what = QStringLiteral("无法将临时文件写入磁盘 %1");
        break;
    case FileStep::renamePart:
        what = QStringLiteral("无法保存为 %1");
        break;
    }
    return what.arg(QDir::toNativeSeparators(job.filePath())) + QStringLiteral("：") + reason;
}

QString summaryLine(const JobTally &tally)
{
    QString line = QStringLiteral("共 %1 个文件：已保存 %2").arg(tally.total).arg(tally.done);
    if (tally.failed > 0)
        line += QStringLiteral("，失败 %1").arg(tally.failed);
    if (tally.unfinished() > 0)
        line += QStringLiteral("，未完成 %1").arg(tally.unfinished());
    return line;
}

} // namespace quarlo::cli
