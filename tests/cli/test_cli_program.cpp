// The installed program itself: what it links, and what it answers before it talks to anyone.
#include "buildsettings.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Runs the built program as a child process and judges it from outside. One test has ldd list the
// libraries the program would load and searches that list for wanted and unwanted names; the other
// starts the program with each row's arguments and compares exit code, standard output and
// standard error with the row.
class TestCliProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsNoGraphicsLibrary()
    {
        // ldd follows the whole chain of needed libraries, not only the program's own entries.
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {QStringLiteral(QUARLO_CLI_PROGRAM)});
        QVERIFY(ldd.waitForFinished());
        QCOMPARE(ldd.exitCode(), 0);
        const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
        // The two Qt names show that ldd really listed a dynamically linked program; without them
        // the search for graphics libraries below would also pass on empty output.
        QVERIFY2(libraries.contains(QStringLiteral("libQt6Core")), qPrintable(libraries));
        QVERIFY2(libraries.contains(QStringLiteral("libQt6Network")), qPrintable(libraries));
        const QRegularExpression graphics(
            QStringLiteral("libQt6(Gui|Qml|Quick|Widgets|OpenGL)|libGL|libEGL|libX11|libxcb"));
        QVERIFY2(!graphics.match(libraries).hasMatch(), qPrintable(libraries));
    }

    void answersWithoutTheService_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");

        // The line feed closes the version: a program answering 1.2.3 would not pass for an
        // expected 1.2.
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                                 << QStringLiteral("quarlo-cli ") +
                                        QString::fromUtf8(quarlo::build::version) + QLatin1Char('\n')
                                 << QString();
        QTest::newRow("help of a command") << QStringList{QStringLiteral("get"), QStringLiteral("--help")}
                                           << 0 << QStringLiteral("用法：quarlo-cli get") << QString();
        QTest::newRow("bad command") << QStringList{QStringLiteral("fetch")} << 2 << QString()
                                     << QStringLiteral("未知命令：fetch\n用法：");
        QTest::newRow("no card") << QStringList{QStringLiteral("history")} << 2 << QString()
                                 << QStringLiteral("请输入卡密\n用法：quarlo-cli history");
    }

    void answersWithoutTheService()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errors);

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A card inherited from the caller's environment could stand in for the missing argument
        // and spoil the "no card" row.
        environment.remove(QStringLiteral("QUARLO_CARD"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QUARLO_CLI_PROGRAM), arguments);
        QVERIFY(program.waitForFinished());
        // A crashed process has no meaningful exit code, so the way it ended is checked first.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        const QString shown = QString::fromUtf8(program.readAllStandardOutput());
        const QString reported = QString::fromUtf8(program.readAllStandardError());
        // Expected texts are prefixes, and startsWith() accepts an empty prefix whatever follows;
        // hence an empty column is tested as silence on that stream.
        QVERIFY2(output.isEmpty() ? shown.isEmpty() : shown.startsWith(output), qPrintable(shown));
        QVERIFY2(errors.isEmpty() ? reported.isEmpty() : reported.startsWith(errors), qPrintable(reported));
    }
};

QTEST_GUILESS_MAIN(TestCliProgram)
#include "test_cli_program.moc"
