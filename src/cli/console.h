#pragma once

#include <functional>

namespace quarlo::cli {

// The facts about an output stream that decide how progress is shown.
struct ConsoleInfo {
    bool redrawInPlace = false; // a terminal that follows cursor escape sequences
    int width = 80;             // its columns
};

// Looks at the file descriptor (1 for standard output). On Windows it also switches the console
// to escape sequences, where it can.
ConsoleInfo consoleInfo(int fd);

// The console's output code page and output mode as the program found them, put back when the
// program ends, by whatever way it ends: the shell that started it keeps its own settings. Where
// there is no console (or outside Windows) there is nothing to put back.
class ConsoleRestorer
{
public:
    // How the console is read and set; tests pass their own.
    struct Access {
        std::function<bool(unsigned *)> outputCodePage;
        std::function<void(unsigned)> setOutputCodePage;
        std::function<bool(unsigned long *)> outputMode;
        std::function<void(unsigned long)> setOutputMode;
        static Access system(); // the process's console, through standard output's handle
    };

    explicit ConsoleRestorer(Access access = Access::system());
    ~ConsoleRestorer();
    ConsoleRestorer(const ConsoleRestorer &) = delete;
    ConsoleRestorer &operator=(const ConsoleRestorer &) = delete;

    // Puts the settings back now; also right before an immediate exit, which runs no destructor.
    void restore();

private:
    Access m_access;
    bool m_hasCodePage = false;
    unsigned m_codePage = 0;
    bool m_hasMode = false;
    unsigned long m_mode = 0;
};

} // namespace quarlo::cli
