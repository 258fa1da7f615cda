#pragma once

#include "quarlo_core_export.h"

#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace quarlo {

// Every error this program raises carries the text that the user sees (text()).
class QUARLO_CORE_EXPORT Failure : public std::exception
{
public:
    explicit Failure(QString text);
    QString text() const { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// The user-facing error of the service client and of the screen's own input checks.
class QUARLO_CORE_EXPORT ApiFailure : public Failure
{
public:
    explicit ApiFailure(const QString &message) : Failure(message), message(message) {}
    QString message;
};

// The service answered 401: the session is gone (the service restarted, say).
class QUARLO_CORE_EXPORT SessionLost : public ApiFailure
{
public:
    using ApiFailure::ApiFailure;
};

// The download engine's error; the queue reads retryable to decide on another attempt.
class QUARLO_CORE_EXPORT DownloadFailure : public Failure
{
public:
    explicit DownloadFailure(const QString &message, bool retryable = false)
        : Failure(message), message(message), retryable(retryable)
    {
    }
    QString message;
    bool retryable;
};

// Malformed input. Shown as "FormatException: <message>".
class QUARLO_CORE_EXPORT FormatException : public Failure
{
public:
    explicit FormatException(const QString &message)
        : Failure(QStringLiteral("FormatException: ") + message), message(message)
    {
    }
    QString message;
};

// A caller passed a value the operation refuses.
class QUARLO_CORE_EXPORT InvalidArgument : public Failure
{
public:
    explicit InvalidArgument(const QString &message)
        : Failure(QStringLiteral("Invalid argument(s): ") + message), message(message)
    {
    }
    QString message;
};

// Errors of the platform: the text is the platform's own description.
class QUARLO_CORE_EXPORT NetworkFailure : public Failure
{
public:
    enum class Kind { socket, protocol, tls, other };
    NetworkFailure(Kind kind, const QString &description) : Failure(description), kind(kind) {}
    Kind kind;
};

class QUARLO_CORE_EXPORT TimeoutFailure : public Failure
{
public:
    explicit TimeoutFailure(const QString &description) : Failure(description) {}
};

// The step of a download's disk work that a FileFailure happened in.
enum class FileStep { openFolder, createPart, writePart, syncPart, renamePart };

class QUARLO_CORE_EXPORT FileFailure : public Failure
{
public:
    explicit FileFailure(const QString &description) : Failure(description) {}
    // The same text, with the step and the path it was working on, for a front end that says
    // where.
    FileFailure(const QString &description, FileStep step, QString path)
        : Failure(description), step(step), path(std::move(path))
    {
    }
    std::optional<FileStep> step;
    QString path;
};

// The text form of any exception, as the notice line and job rows show it.
QString errorText(const std::exception &error);
QString currentErrorText(); // of the exception being handled

} // namespace quarlo
