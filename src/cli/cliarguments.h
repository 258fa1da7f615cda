#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace quarlo::cli {

enum class Command { extract, files, download, get, open, history, card };

// One run of the command line, as the user asked for it.
struct CliOptions {
    Command command = Command::history;
    QString card;                        // normalised as the login does
    QString share;                       // extract, get: the share link or whole share message
    QString code;                        // extract, get: --code
    QString tid;                         // files, download
    QStringList fids;                    // download: none means every file
    bool json = false;                   // --json: files, extract, download, get, open, history
    bool quiet = false;                  // -q: errors and the final summary only
    std::optional<QString> outputFolder; // download, get, open: -o
    qint64 rateLimit = 0;                // download, get, open: --limit-rate, bytes per second; 0: none
    int connections = 1;                 // download, get, open: --connections, per large file
    QString link;                        // open: the quarlodl:// link
    bool verbose = false;                // --verbose: the log lines above the display
};

// What the arguments amount to: a run, or a text to print and an exit code.
struct ParsedArguments {
    enum class Outcome { run, help, version, usageError };
    Outcome outcome = Outcome::usageError;
    CliOptions options;
    QString text; // help: the help text; usageError: the error and a short usage
};

// Reads the arguments (without the program name). The card comes from --card, or from
// cardFromEnvironment (QUARLO_CARD) when no flag is given.
ParsedArguments parseArguments(const QStringList &arguments,
                               const std::optional<QString> &cardFromEnvironment);

// A speed as curl takes it: bytes per second, with an optional K, M or G (powers of 1024, either
// case) after a whole or decimal number; 0 for none, as with curl. Nothing for a text that is no
// speed, or for one below a byte per second.
std::optional<qint64> parseRate(const QString &text);

// How many connections a large file may take: a decimal integer from 1 to
// DownloadQueue::maxConnections, in ASCII digits and nothing else. Nothing for any other text.
std::optional<int> parseConnections(const QString &text);

// The name of the environment variable that holds the card.
inline constexpr char cardVariable[] = "QUARLO_CARD";

} // namespace quarlo::cli
