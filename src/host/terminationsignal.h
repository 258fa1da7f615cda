#pragma once

class QWindow;

namespace quarlo::host {

// A request to terminate the process (SIGTERM, as a session sends at logout, or SIGINT) closes
// the window the way the user would, so the application ends its session before the program
// exits. Does nothing where there are no such signals.
void closeOnTerminationRequest(QWindow &window);

} // namespace quarlo::host
