/*
 * Logs in, fetches the task's file list, narrows it by the fids in the options and passes the
 * result to the context's download, whose exit code it returns.
 */
#include "api/netdiskapi.h"
#include "commandcontext.h"
#include "commands.h"
#include "session/servicesession.h"
#include "session/taskfollower.h"
#include "stoppolicy.h"

namespace quarlo::cli {

QCoro::Task<int> downloadCommand(CommandContext &context)
{
    co_await context.login();
    const QList<FileEntry> files = co_await context.session().api().taskFiles(context.options().tid);
    context.stop().check();
    co_return co_await context.download(context.options().tid, namedFiles(files, context.options().fids));
}

} // namespace quarlo::cli
