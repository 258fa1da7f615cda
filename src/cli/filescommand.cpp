/*
 * Signs in, fetches the files of the tid in the options, and consults the stop policy between the
 * service's answer and handing over the list.
 */
#include "api/netdiskapi.h"
#include "clienvironment.h"
#include "clioutput.h"
#include "commandcontext.h"
#include "commands.h"
#include "session/servicesession.h"
#include "stoppolicy.h"

namespace quarlo::cli {

QCoro::Task<int> filesCommand(CommandContext &context)
{
    co_await context.login();
    const QList<FileEntry> files = co_await context.session().api().taskFiles(context.options().tid);
    context.stop().check();
    context.output().fileList(files);
    co_return exitSuccess;
}

} // namespace quarlo::cli
