/*
 * Signs in, asks the service for the history and hands its entries to the output, with the stop
 * check made between answer and output.
 */
#include "api/netdiskapi.h"
#include "clienvironment.h"
#include "clioutput.h"
#include "commandcontext.h"
#include "commands.h"
#include "session/servicesession.h"
#include "stoppolicy.h"

namespace quarlo::cli {

QCoro::Task<int> historyCommand(CommandContext &context)
{
    co_await context.login();
    const QList<HistoryEntry> entries = co_await context.session().api().history();
    context.stop().check();
    context.output().history(entries);
    co_return exitSuccess;
}

} // namespace quarlo::cli
