#pragma once

#include <QCoroTask>

namespace quarlo::cli {

class CommandContext;

// The commands, one each, over the use cases of the context; each completes with the exit code
// or fails with what ends the run.

// extract: submits the share, follows its extraction, lists the files. get: and downloads them.
QCoro::Task<int> extractCommand(CommandContext &context);
// files <tid>: the files of a ready task.
QCoro::Task<int> filesCommand(CommandContext &context);
// download <tid> [fid…]: the files of a ready task, all or those named.
QCoro::Task<int> downloadCommand(CommandContext &context);
// open <link>: what a hand-off link names.
QCoro::Task<int> openCommand(CommandContext &context);
// history: the card's past extractions.
QCoro::Task<int> historyCommand(CommandContext &context);
// card: the card's remaining uses and expiry.
QCoro::Task<int> cardCommand(CommandContext &context);

} // namespace quarlo::cli
