#pragma once

namespace quarlo::cli {

// The facts about an output stream that decide how progress is shown.
struct ConsoleInfo {
    bool redrawInPlace = false; // a terminal that follows cursor escape sequences
    int width = 80;             // its columns
};

// Looks at the file descriptor (1 for standard output). On Windows it also switches the console
// to escape sequences, where it can.
ConsoleInfo consoleInfo(int fd);

} // namespace quarlo::cli
