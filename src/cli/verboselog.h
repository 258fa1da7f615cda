#pragma once

#include <QLoggingCategory>
#include <QString>
#include <functional>

// The command line's own trace: commands, interruptions, exit codes.
Q_DECLARE_LOGGING_CATEGORY(lcCli)

namespace quarlo::cli {

// While it lives, every quarlo.* category logs at debug level and each log line goes to the sink
// (the run prints it above its progress display). The rules of QT_LOGGING_RULES still apply over
// these; the previous message handler comes back afterwards.
class VerboseLog
{
public:
    explicit VerboseLog(std::function<void(const QString &line)> sink);
    ~VerboseLog();
    VerboseLog(const VerboseLog &) = delete;
    VerboseLog &operator=(const VerboseLog &) = delete;
};

} // namespace quarlo::cli
