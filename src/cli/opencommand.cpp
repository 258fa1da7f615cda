/*
 * Turns a hand-off link into a download. The link is parsed before login, so a malformed one ends
 * the command without a login; the follower then yields the files, and the context downloads them.
 */
#include "clioutput.h"
#include "commandcontext.h"
#include "commands.h"
#include "handoff/downloadhandoff.h"
#include "session/taskfollower.h"
#include "stoppolicy.h"
#include "text/messages.h"

#include <QUrl>

namespace quarlo::cli {

QCoro::Task<int> openCommand(CommandContext &context)
{
    std::optional<DownloadHandoff> parsed;
    try {
        // The link as the program takes it from its command line.
        parsed = DownloadHandoff::parse(QUrl(context.options().link));
    } catch (const Failure &) {
        throw InputError(failureText());
    }
    const DownloadHandoff handoff = *parsed;
    co_await context.login();
    const std::optional<QList<FileEntry>> chosen = co_await context.follower().takeHandoff(handoff);
    // A stop and an empty answer end alike, before the choice is filled in or the download begins.
    if (context.stop().requested() || !chosen)
        throw Interrupted();
    context.output().notice(messages::handoffStarted(chosen->size()));
    context.choice().tid = handoff.tid();
    if (handoff.fid())
        context.choice().resumeFids = {*handoff.fid()};
    co_return co_await context.download(handoff.tid(), *chosen);
}

} // namespace quarlo::cli
