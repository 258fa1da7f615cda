// quarlo-cli: the download client for machines without a screen and for scripts.
#include "buildsettings.h"
#include "cliarguments.h"
#include "clirunner.h"
#include "console.h"
#include "interruptwatcher.h"
#include "network.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

using namespace quarlo::cli;

namespace {

void writeTo(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// A coroutine of its own rather than a lambda: the timer's copy of a lambda is gone once it has
// been called, and with it any capture the coroutine would still read.
QCoro::Task<> runAndQuit(CliRunner *runner, const CliOptions *options, int *code)
{
    *code = co_await runner->run(*options);
    QCoreApplication::exit(0);
}

} // namespace

// Closing the console leaves the process InterruptWatcher::defaultCloseWait to end in; the
// stop (the queue closed, the waiting telemetry sent) gets this much of it, and is cut short
// after it: every .part already holds what was received.
constexpr auto closeStopLimit = std::chrono::milliseconds(3500);

int main(int argc, char *argv[])
{
    // Before anything changes the console: whichever way the program ends, the settings go back.
    ConsoleRestorer restorer;
#ifdef Q_OS_WIN
    SetConsoleOutputCP(CP_UTF8);
    // The C runtime opens the standard streams in text mode, which turns every "\n" written into
    // "\r\n": JSON lines redirected to a file or a pipe would end in CRLF. The bytes go out as
    // written; a console moves to the next line's start on "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarlo-cli"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(quarlo::build::version));
    if (!quarlo::chooseTlsBackend()) {
        writeTo(stderr, quarlo::tlsBackendUnavailableMessage() + QLatin1Char('\n'));
        return exitFailure;
    }

    const std::optional<QString> environmentCard = qEnvironmentVariableIsSet(cardVariable)
                                                       ? std::optional(qEnvironmentVariable(cardVariable))
                                                       : std::nullopt;
    const ParsedArguments parsed = parseArguments(application.arguments().mid(1), environmentCard);
    switch (parsed.outcome) {
    case ParsedArguments::Outcome::help:
        writeTo(stdout, parsed.text);
        return exitSuccess;
    case ParsedArguments::Outcome::version:
        writeTo(stdout,
                QStringLiteral("quarlo-cli ") + QCoreApplication::applicationVersion() + QLatin1Char('\n'));
        return exitSuccess;
    case ParsedArguments::Outcome::usageError:
        writeTo(stderr, parsed.text);
        return exitUsage;
    case ParsedArguments::Outcome::run:
        break;
    }

    QFile output;
    QFile errors;
    output.open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered);
    errors.open(fileno(stderr), QIODevice::WriteOnly | QIODevice::Unbuffered);
    CliEnvironment environment;
    const ConsoleInfo console = consoleInfo(fileno(stdout));
    environment.terminal = console.redrawInPlace;
    environment.terminalSize = [] { return consoleSize(fileno(stdout)).value_or(ConsoleSize()); };
    CliRunner runner(environment, &output, &errors);

    InterruptWatcher watcher;
    int code = exitFailure;
    QObject::connect(&watcher, &InterruptWatcher::interrupted, &runner, [&](StopRequest request) {
        // A second request does not wait for the service any more; each .part already holds what
        // was received.
        if (watcher.count() > 1 && !watcher.closing()) {
            restorer.restore();
            std::_Exit(stopExitCode(request));
        }
        runner.interrupt(stopExitCode(request));
        if (watcher.closing()) {
            QTimer::singleShot(closeStopLimit, &runner, [&code, request] {
                code = stopExitCode(request);
                QCoreApplication::exit(0);
            });
        }
    });

    // Started from the event loop, so that the loop runs when the command ends.
    QTimer::singleShot(0, &runner, [&] { runAndQuit(&runner, &parsed.options, &code); });
    application.exec();
    return code;
}
