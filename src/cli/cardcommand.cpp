/*
 * Logs in through the context, shows the card the login returned and ends with success.
 */
#include "clienvironment.h"
#include "clioutput.h"
#include "commandcontext.h"
#include "commands.h"

namespace quarlo::cli {

QCoro::Task<int> cardCommand(CommandContext &context)
{
    const CardInfo card = co_await context.login();
    context.output().card(card);
    co_return exitSuccess;
}

} // namespace quarlo::cli
