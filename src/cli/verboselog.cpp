#include "verboselog.h"

#include "clirunner.h"

Q_LOGGING_CATEGORY(lcCli, "quarlo.cli", QtWarningMsg)

namespace quarlo::cli {

namespace {

CliRunner *sink = nullptr;
QtMessageHandler previous = nullptr;

void toRunner(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (sink)
        sink->printLog(qFormatLogMessage(type, context, message));
    else if (previous)
        previous(type, context, message);
}

} // namespace

VerboseLog::VerboseLog(CliRunner &runner)
{
    sink = &runner;
    QLoggingCategory::setFilterRules(QStringLiteral("quarlo.*.debug=true"));
    previous = qInstallMessageHandler(toRunner);
}

VerboseLog::~VerboseLog()
{
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    sink = nullptr;
}

} // namespace quarlo::cli
