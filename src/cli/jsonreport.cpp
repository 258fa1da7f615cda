#include "jsonreport.h"

#include "download/jobs/downloadjob.h"
#include "download/jobs/jobtexts.h"
#include "progressrender.h"
#include "terminalwriter.h"

#include <QDir>
#include <QIODevice>
#include <QJsonDocument>
#include <cmath>

namespace quarlo::cli {

QJsonObject jsonEvent(const QString &kind)
{
    return QJsonObject{{QStringLiteral("event"), kind}};
}

QString jobEndMessage(const DownloadJob &job)
{
    if (job.state() == DownloadState::done && job.foundSaved())
        return foundSavedText();
    if (job.state() == DownloadState::failed)
        return jobFailureText(job);
    return stateText(job.state(), job.phase());
}

void JsonLineWriter::write(const QJsonObject &event)
{
    // A JSON object's members are written in the order of their names; the kind goes first all
    // the same, for whoever reads the lines by eye.
    QJsonObject rest = event;
    const QString kind = rest.take(QStringLiteral("event")).toString();
    // For an end event with fid 7, the head loses its closing brace and newline and becomes
    // {"event":"end", the members are "fid":"7"} with the newline, and a comma joins them. With no
    // other members the rest is just the brace and newline, so no comma is added.
    const QByteArray head = jsonLine(QJsonDocument(QJsonObject{{QStringLiteral("event"), kind}})).chopped(2);
    const QByteArray members = jsonLine(QJsonDocument(rest)).mid(1); // from after the "{"
    m_output->write(head + (rest.isEmpty() ? members : ',' + members));
}

JsonReport::JsonReport(JsonLineWriter &writer, QHash<QString, QJsonValue> names,
                       std::chrono::milliseconds progressPeriod, bool withProgress)
    : m_writer(writer), m_names(std::move(names))
{
    m_timer.setInterval(progressPeriod);
    // The timer is sender and context at once, and a member, so the callback cannot outlive the
    // report it uses.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { reportRunning(); });
    if (withProgress)
        m_timer.start();
}

QJsonObject JsonReport::fileEvent(const QString &kind, const DownloadJob &job) const
{
    QJsonObject event = jsonEvent(kind);
    event.insert(QStringLiteral("tid"), job.tid);
    event.insert(QStringLiteral("fid"), job.fid);
    return event;
}

void JsonReport::writeEnd(const DownloadJob &job)
{
    m_ended.insert(&job);
    QJsonObject end = fileEvent(QStringLiteral("end"), job);
    end.insert(QStringLiteral("state"), stateName(job.state()));
    end.insert(QStringLiteral("message"), jobEndMessage(job));
    end.insert(QStringLiteral("already_saved"), job.foundSaved());
    end.insert(QStringLiteral("received"), job.received());
    end.insert(QStringLiteral("size"), job.size);
    end.insert(QStringLiteral("path"), QDir::toNativeSeparators(job.targetFile));
    m_writer.write(end);
}

void JsonReport::jobAdded(const DownloadJob &job)
{
    if (m_finished)
        return;
    m_jobs.append(&job);
    QJsonObject start = fileEvent(QStringLiteral("start"), job);
    // A fid that is not in the hash gives a default QJsonValue, which is written as null.
    start.insert(QStringLiteral("name"), m_names.value(job.fid));
    start.insert(QStringLiteral("path"), QDir::toNativeSeparators(job.targetFile));
    start.insert(QStringLiteral("size"), job.size);
    m_writer.write(start);
    // A job may already have ended when it is added; its end line then follows the start line
    // directly.
    jobStateChanged(job);
}

void JsonReport::jobStateChanged(const DownloadJob &job)
{
    if (!m_finished && hasEnded(job.state()) && !m_ended.contains(&job))
        writeEnd(job);
}

void JsonReport::reportRunning()
{
    if (m_finished)
        return;
    for (const DownloadJob *job : std::as_const(m_jobs)) {
        if (job->state() != DownloadState::downloading)
            continue;
        QJsonObject progress = fileEvent(QStringLiteral("progress"), *job);
        progress.insert(QStringLiteral("received"), job->received());
        progress.insert(QStringLiteral("size"), job->size);
        // Rounded to a whole number: 1536.6 is written as 1537.
        progress.insert(QStringLiteral("speed"), qint64(std::llround(job->speed()))); // bytes per second
        m_writer.write(progress);
    }
}

void JsonReport::finish()
{
    if (m_finished)
        return;
    m_timer.stop();
    // What the run leaves paused or waiting ends here for the reader: with that state.
    for (const DownloadJob *job : std::as_const(m_jobs)) {
        if (!m_ended.contains(job))
            writeEnd(*job);
    }
    m_finished = true;
}

} // namespace quarlo::cli
