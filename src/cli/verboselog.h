#pragma once

#include <QLoggingCategory>

// The command line's own trace: commands, interruptions, exit codes.
Q_DECLARE_LOGGING_CATEGORY(lcCli)

namespace quarlo::cli {

class CliRunner;

// While it lives, every quarlo.* category logs at debug level and each log line goes to the
// runner, which prints it above its progress display. The rules of QT_LOGGING_RULES still apply
// over these; the previous message handler comes back afterwards.
class VerboseLog
{
public:
    explicit VerboseLog(CliRunner &runner);
    ~VerboseLog();
    VerboseLog(const VerboseLog &) = delete;
    VerboseLog &operator=(const VerboseLog &) = delete;
};

} // namespace quarlo::cli
