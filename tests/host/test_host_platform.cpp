// The host's platform parts: what the scheme's registration writes and removes, how Windows
// splits a launch's command line, and which standard streams the console set-up leaves alone.
// The Windows cases run under wine too, against wine's registry and handles.
#include "launcharguments.h"
#include "windows_console.h"
#include "windows_registration.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#ifdef Q_OS_WIN
#include <string>
#include <windows.h>
#endif

using namespace quarlo::host;
using namespace Qt::StringLiterals;

namespace {

const QString program = u"C:\\Users\\李 雷\\AppData\\Local\\Programs\\鲸梭快传\\quarlo_downloader.exe"_s;

#ifdef Q_OS_WIN
// A classes key of this run's own under HKCU, so that the test never touches the user's real
// registration; removed at the end.
class TestClassesKey
{
public:
    TestClassesKey() : m_root(u"Software\\QuarloTest-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }
    ~TestClassesKey() { RegDeleteTreeW(HKEY_CURRENT_USER, m_root.toStdWString().c_str()); }
    QString classes() const { return m_root + u"\\Classes"_s; }

private:
    QString m_root;
};

// A string value under HKCU, or a null text when there is none.
QString readString(const QString &key, const QString &name)
{
    const std::wstring path = key.toStdWString();
    const std::wstring valueName = name.toStdWString();
    wchar_t text[1024];
    DWORD bytes = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.isEmpty() ? nullptr : valueName.c_str(),
                     RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(text);
}
#endif

} // namespace

class TestHostPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theRegistrationNamesTheProgramForIconAndCommand()
    {
        const QList<RegistryValue> values = schemeRegistration(program, u"Software\\Classes"_s);
        const QString quoted = u'"' + program + u'"';
        QCOMPARE(values, (QList<RegistryValue>{
                             {u"Software\\Classes\\quarlodl"_s, QString(), u"URL:鲸梭快传"_s},
                             {u"Software\\Classes\\quarlodl"_s, u"URL Protocol"_s, QString()},
                             {u"Software\\Classes\\quarlodl\\DefaultIcon"_s, QString(), quoted + u",0"_s},
                             {u"Software\\Classes\\quarlodl\\shell\\open\\command"_s, QString(),
                              quoted + u" \"%1\""_s},
                         }));
    }

    void onlyACommandThatStartsThisProgramIsOurs_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("ours");
        const QString quoted = u'"' + program + u'"';
        QTest::newRow("this program") << quoted + u" \"%1\""_s << true;
        QTest::newRow("this program, other case") << quoted.toUpper() + u" \"%1\""_s << true;
        QTest::newRow("another copy")
            << u"\"D:\\Portable\\鲸梭快传\\quarlo_downloader.exe\" \"%1\""_s << false;
        QTest::newRow("a longer name") << u'"' + program + u".bak\" \"%1\""_s << false;
        QTest::newRow("unquoted") << program + u" \"%1\""_s << false;
        QTest::newRow("more arguments") << quoted + u" --evil \"%1\""_s << false;
        QTest::newRow("empty") << QString() << false;
    }

    void onlyACommandThatStartsThisProgramIsOurs()
    {
        QFETCH(QString, command);
        QFETCH(bool, ours);
        QCOMPARE(commandStartsProgram(command, program), ours);
    }

#ifdef Q_OS_WIN
    // A browser passes the link in the quotes of "%1", but Windows' splitting ends a quoted
    // argument at a quote inside the link: what follows becomes arguments of its own. The
    // program's path is never among the arguments, and an unpaired surrogate arrives empty.
    void theCommandLineIsSplitAsWindowsDoes_data()
    {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("arguments");
        const QString start = u"\"C:\\Program Files\\Q\\quarlo_downloader.exe\" "_s;
        QTest::newRow("a link") << start + u"\"quarlodl://download?tid=a\""_s
                                << QStringList{u"quarlodl://download?tid=a"_s};
        QTest::newRow("a quote in the link")
            << start + u"\"quarlodl://download?tid=a\" -platformpluginpath \\\\evil\\x\""_s
            << QStringList{u"quarlodl://download?tid=a"_s, u"-platformpluginpath"_s, u"\\\\evil\\x"_s};
        QTest::newRow("no arguments") << start << QStringList();
        QTest::newRow("an unpaired surrogate")
            << start + QString(QChar(0xd800)) + u" \"quarlodl://download?tid=b\""_s
            << QStringList{QString(), u"quarlodl://download?tid=b"_s};
    }

    void theCommandLineIsSplitAsWindowsDoes()
    {
        QFETCH(QString, commandLine);
        QFETCH(QStringList, arguments);
        const std::wstring text = commandLine.toStdWString();
        QCOMPARE(splitCommandLine(text.c_str()), arguments);
    }

    void registrationWritesTheValuesAndUnregistrationOnlyOurs()
    {
        TestClassesKey key;
        QVERIFY(registerScheme(program, key.classes()));
        for (const RegistryValue &value : schemeRegistration(program, key.classes()))
            QCOMPARE(readString(value.key, value.name), value.data);

        const QString commandKey = key.classes() + u"\\quarlodl\\shell\\open\\command"_s;
        // Another copy of the program leaves this one's registration alone.
        QVERIFY(unregisterScheme(u"D:\\Portable\\quarlo_downloader.exe"_s, key.classes()));
        QCOMPARE(readString(commandKey, QString()), u'"' + program + u"\" \"%1\""_s);

        // The same program, its path written in another case, removes it whole.
        QVERIFY(unregisterScheme(program.toUpper(), key.classes()));
        QVERIFY(readString(commandKey, QString()).isNull());
        HKEY scheme = nullptr;
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER,
                               QString(key.classes() + u"\\quarlodl"_s).toStdWString().c_str(), 0, KEY_READ,
                               &scheme),
                 LSTATUS(ERROR_FILE_NOT_FOUND));
        // Nothing left to remove is no failure.
        QVERIFY(unregisterScheme(program, key.classes()));
    }

    void aSchemeOfAnotherProgramIsKept()
    {
        TestClassesKey key;
        QVERIFY(registerScheme(u"C:\\Other\\other.exe"_s, key.classes()));
        QVERIFY(unregisterScheme(program, key.classes()));
        QCOMPARE(readString(key.classes() + u"\\quarlodl\\shell\\open\\command"_s, QString()),
                 u"\"C:\\Other\\other.exe\" \"%1\""_s);
    }

    // "> log.txt", "2> NUL" and a pipe must stay where the user sent them; only a stream that
    // leads nowhere is bound to the console.
    void redirectedStreamsAreRecognised()
    {
        QCOMPARE(streamTarget(nullptr), StreamTarget::none);
        QCOMPARE(streamTarget(INVALID_HANDLE_VALUE), StreamTarget::none);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::wstring logPath = QDir::toNativeSeparators(folder.filePath(u"log.txt"_s)).toStdWString();
        const HANDLE file = CreateFileW(logPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(file != INVALID_HANDLE_VALUE);
        QCOMPARE(streamTarget(file), StreamTarget::redirected);
        CloseHandle(file);

        // NUL is a character device like a console, but has no console mode.
        const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
        QVERIFY(nul != INVALID_HANDLE_VALUE);
        QCOMPARE(streamTarget(nul), StreamTarget::redirected);
        CloseHandle(nul);

        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        QVERIFY(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
        QCOMPARE(streamTarget(writeEnd), StreamTarget::redirected);
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
    }
#endif
};

QTEST_GUILESS_MAIN(TestHostPlatform)
#include "test_host_platform.moc"
