#pragma once

#include "clirunner.h"
#include "coro.h"
#include "fakeservice.h"
#include "testsettings.h"

#include <QBuffer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

namespace quarlo::test {

using namespace std::chrono_literals;

// A command-line session against the fake service: the card CARD1, a task t1 whose extraction
// fails on its first line and succeeds on the second, two files served by the fake storage, and a
// Documents folder of its own.
struct CliFixture {
    FakeService service;
    QTemporaryDir documents;
    QBuffer output;
    QBuffer errors;

    CliFixture()
    {
        service.cards.insert(QStringLiteral("CARD1"), QJsonObject{{QStringLiteral("quota_remain"), 3}});
        output.open(QIODevice::ReadWrite);
        errors.open(QIODevice::ReadWrite);
    }

    static QByteArray randomBytes(qsizetype size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(QRandomGenerator::global()->bounded(256));
        return bytes;
    }

    static QJsonObject attempt(const char *line, const char *status)
    {
        return {{QStringLiteral("line"), QString::fromUtf8(line)},
                {QStringLiteral("status"), QString::fromUtf8(status)}};
    }

    static QJsonObject task(const char *status, QJsonArray attempts)
    {
        return {{QStringLiteral("tid"), QStringLiteral("t1")},
                {QStringLiteral("status"), QString::fromUtf8(status)},
                {QStringLiteral("extraction_attempts"), attempts}};
    }

    // Line A fails, line B succeeds; files 1 and 2.
    void twoLineExtraction()
    {
        service.extractTask = task("pending", {attempt("下载线路A", "running")});
        service.statusAnswers.insert(
            QStringLiteral("t1"),
            {task("importing", {attempt("下载线路A", "failed"), attempt("下载线路B", "running")}),
             task("ready", {attempt("下载线路A", "failed"), attempt("下载线路B", "ready")})});
        addFile(QStringLiteral("1"), QStringLiteral("a.bin"), randomBytes(300 * 1024 + 7));
        addFile(QStringLiteral("2"), QStringLiteral("文档 b.txt"), randomBytes(5000));
    }

    void addFile(const QString &fid, const QString &name, const QByteArray &content)
    {
        QJsonArray list = service.files.value(QStringLiteral("t1"));
        list.append(QJsonObject{{QStringLiteral("fid"), fid},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("size"), qint64(content.size())}});
        service.files.insert(QStringLiteral("t1"), list);
        service.contents.insert(QStringLiteral("t1/") + fid, content);
    }

    QString saveFolder() const { return documents.path() + QStringLiteral("/Quarlo下载"); }

    cli::CliEnvironment environment(bool terminal = false)
    {
        cli::CliEnvironment environment;
        environment.network = localSettings(service.root(), service.server.port());
        environment.pollPeriod = 10ms;
        environment.downloadTimings.retryDelayUnit = 10ms;
        environment.downloadTimings.samplePeriod = 100ms;
        environment.progressTiming.redrawPeriod = 10ms;
        environment.progressTiming.plainPeriod = 20ms;
        environment.jsonProgressPeriod = 20ms;
        environment.documentsFolder = [path = documents.path()] { return path; };
        environment.terminal = terminal;
        return environment;
    }

    std::unique_ptr<cli::CliRunner> runner(QIODevice *out = nullptr)
    {
        return std::make_unique<cli::CliRunner>(environment(), out ? out : &output, &errors);
    }

    static cli::CliOptions options(cli::Command command)
    {
        cli::CliOptions options;
        options.command = command;
        options.card = QStringLiteral("CARD1");
        return options;
    }

    QString outputText() const { return QString::fromUtf8(output.data()); }
    QString errorText() const { return QString::fromUtf8(errors.data()); }
};

// A run of the command line that a test acts on while it runs. However the test ends (a failed
// check returns at once), the run is interrupted and awaited before the runner and everything it
// uses are destroyed: a run left suspended would resume on them afterwards.
class RunningCli
{
public:
    RunningCli(cli::CliRunner &runner, const cli::CliOptions &options)
        : m_runner(runner), m_task(runner.run(options))
    {
    }
    ~RunningCli()
    {
        if (!m_task.isReady()) {
            m_runner.interrupt();
            run(std::move(m_task));
        }
    }
    RunningCli(const RunningCli &) = delete;
    RunningCli &operator=(const RunningCli &) = delete;

    // Awaits the end of the run: its exit code.
    int exitCode(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return run(std::move(m_task), limit);
    }

private:
    cli::CliRunner &m_runner;
    QCoro::Task<int> m_task;
};

} // namespace quarlo::test
