/*
 * Sends Qt's log messages to a callback; Qt takes a plain function as handler, so the callback and
 * the former handler sit in file-wide variables that all instances share.
 */
#include "verboselog.h"

Q_LOGGING_CATEGORY(lcCli, "quarlo.cli", QtWarningMsg)

namespace quarlo::cli {

namespace {

std::function<void(const QString &)> sink;
QtMessageHandler previous = nullptr;

void toSink(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (sink)
        sink(qFormatLogMessage(type, context, message));
    else if (previous)
        previous(type, context, message);
}

} // namespace

VerboseLog::VerboseLog(std::function<void(const QString &line)> lineSink)
{
    // Set before the handler is installed, so its first message already finds the sink.
    sink = std::move(lineSink);
    QLoggingCategory::setFilterRules(QStringLiteral("quarlo.*.debug=true"));
    previous = qInstallMessageHandler(toSink);
}

VerboseLog::~VerboseLog()
{
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    sink = nullptr;
}

} // namespace quarlo::cli
