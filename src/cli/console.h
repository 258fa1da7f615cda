#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>
#include <optional>

namespace quarlo::cli {

// A terminal's size in character cells.
struct ConsoleSize {
    int columns = 80;
    int rows = 24;
};

// The facts about an output stream that decide how progress is shown.
struct ConsoleInfo {
    bool redrawInPlace = false; // a terminal that follows cursor escape sequences
    ConsoleSize size;
};

// Looks at the file descriptor (1 for standard output) and at TERM. On Windows it also switches
// the console to escape sequences, where it can.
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

// The size of the terminal behind fd now, or nothing when it is not a terminal or does not say.
// Read before each frame: the user may resize the window at any time.
std::optional<ConsoleSize> consoleSize(int fd);

// Whether a terminal with this TERM follows cursor movement. "dumb" (Emacs' shell, some CI
// logs) does not. An unset TERM means an unknown terminal on Unix; on Windows TERM is normally
// unset, and the console itself says whether it takes escape sequences.
bool cursorCodesAllowed(const std::optional<QByteArray> &term, bool windows);

// Turns SIGWINCH into a signal on the event loop, as InterruptWatcher does for Ctrl-C. On Windows
// it never fires: the console's width is read before each frame instead. One watcher at a time;
// the previous handler comes back when it is destroyed.
class ResizeWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ResizeWatcher(QObject *parent = nullptr);
    ~ResizeWatcher() override;

Q_SIGNALS:
    void resized();
};

} // namespace quarlo::cli
