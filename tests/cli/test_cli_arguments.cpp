// The command line as the user types it: commands, options, and where the card comes from.
#include "cliarguments.h"
#include "shellquote.h"

#include <QTest>

using namespace quarlo::cli;
using Outcome = ParsedArguments::Outcome;

// Drives the command-line parser with argument lists written as literals and compares the outcome,
// the filled options and the user-visible message. Most tests are table-driven: Qt Test calls a
// slot named with _data first, then runs its partner once per row, fetching the columns by name.
// Rates and connection counts are checked twice, through their own parse function and through a
// whole command line, so that value rules and option handling must agree. Shell quoting is tested
// on its own. The metatype declarations let table columns carry the parser's enums and an optional
// card.
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

QStringList args(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

} // namespace

class TestCliArguments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row must stream its values in the order the columns are added here and with the
    // column's exact type, or Qt Test stops on the mismatch. Plain literals are accepted for
    // QString columns.
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Stands for the card found in the environment; an absent value and a blank one are
        // separate cases, so the column is optional rather than a plain string.
        QTest::addColumn<std::optional<QString>>("environment");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("card");
        // Rows that do not end in a run leave this list empty, which is possible because parse()
        // returns before indexing into it.
        QTest::addColumn<QStringList>("values"); // share|code|tid|link|output, then the fids
        QTest::addColumn<QString>("text");       // part of the help or error text

        // A named optional is needed because streaming std::nullopt itself would not match the
        // column's type.
        const std::optional<QString> none;
        // Lower case and an inner space are deliberate inputs: rows that take this card expect
        // ENV-CARD1, so the environment is normalised just like the flag.
        const std::optional<QString> env(QStringLiteral("env-card 1"));
        // Pins the five single values to positions 0 to 4, with file ids from position 5 on;
        // parse() reads them back by those same positions, so both must change together.
        const auto values = [](const char *share, const char *code, const char *tid, const char *link,
                               const char *output, std::initializer_list<const char *> fids = {}) {
            return args({share, code, tid, link, output}) + args(fids);
        };
        // A pasted message with words around the address. Rows using it expect the entire text
        // back in options.share, so reading the address out of it is not the argument parser's
        // work.
        const char *share = "看这个 https://pan.baidu.com/s/1abc 提取码: ab12";

        QTest::newRow("card flag, normalised like the login")
            << args({"history", "--card", " ab c\t1\u3000 "}) << none << Outcome::run << Command::history
            << "ABC1" << values("", "", "", "", "") << "";
        // Both sources hold a usable card, so the expected FLAG instead of ENV-CARD1 shows which
        // one takes precedence.
        QTest::newRow("card flag wins over the environment")
            << args({"history", "--card", "flag"}) << env << Outcome::run << Command::history << "FLAG"
            << values("", "", "", "", "") << "";
        QTest::newRow("card from the environment without a flag")
            << args({"history"}) << env << Outcome::run << Command::history << "ENV-CARD1"
            << values("", "", "", "", "") << "";
        QTest::newRow("no card at all") << args({"history"}) << none << Outcome::usageError
                                        << Command::history << "" << QStringList() << "请输入卡密";
        // The flag holds just a space and a no-break space. Its presence decides the source, so
        // the user gets an error instead of silently using the environment's card.
        QTest::newRow("a blank flag does not fall back to the environment")
            << args({"history", "--card", " \u00a0"}) << env << Outcome::usageError << Command::history << ""
            << QStringList() << "请输入卡密";
        QTest::newRow("a blank environment is no card")
            << args({"history"}) << std::optional<QString>(QStringLiteral("\n")) << Outcome::usageError
            << Command::history << "" << QStringList() << "请输入卡密";

        QTest::newRow("extract with a code")
            << args({"extract", share, "--code", "zz99"}) << env << Outcome::run << Command::extract
            << "ENV-CARD1" << values(share, "zz99", "", "", "") << "";
        QTest::newRow("get into a folder")
            << args({"get", share, "-o", "out dir"}) << env << Outcome::run << Command::get << "ENV-CARD1"
            << values(share, "", "", "", "out dir") << "";
        QTest::newRow("files") << args({"files", "t1"}) << env << Outcome::run << Command::files
                               << "ENV-CARD1" << values("", "", "t1", "", "") << "";
        // Options and their values are lifted out wherever they stand. What remains is t1, 42, 43:
        // the first is the task number and the rest are file ids.
        QTest::newRow("download some files, options anywhere")
            << args({"download", "-o", "/tmp/x", "t1", "42", "--card", "c", "43"}) << env << Outcome::run
            << Command::download << "C" << values("", "", "t1", "", "/tmp/x", {"42", "43"}) << "";
        // The split is at the first equals sign, so --output=a=b gives a=b. Repeating a plain flag
        // as -q --quiet is harmless, unlike repeating an option that takes a value.
        QTest::newRow("values after an equals sign, a flag twice")
            << args({"get", share, "--output=a=b", "-q", "--quiet", "--card=x"}) << env << Outcome::run
            << Command::get << "X" << values(share, "", "", "", "a=b") << "";
        // Behind the separator even texts that look like options, -5 and --json, are kept as file
        // ids.
        QTest::newRow("after -- everything is an argument")
            << args({"download", "t1", "--", "-5", "--json"}) << env << Outcome::run << Command::download
            << "ENV-CARD1" << values("", "", "t1", "", "", {"-5", "--json"}) << "";
        QTest::newRow("the card") << args({"card"}) << env << Outcome::run << Command::card << "ENV-CARD1"
                                  << values("", "", "", "", "") << "";
        QTest::newRow("open a hand-off link")
            << args({"open", "quarlodl://download?tid=t1&fid=2"}) << env << Outcome::run << Command::open
            << "ENV-CARD1" << values("", "", "", "quarlodl://download?tid=t1&fid=2", "") << "";

        // In rows that expect an error or help, the command column is mere filler to complete the
        // row: parse() does not compare it there.
        QTest::newRow("bad command") << args({"fetch", "t1"}) << env << Outcome::usageError
                                     << Command::history << "" << QStringList() << "未知命令：fetch";
        // The arguments may come from a script that took them from a share or a file.
        QTest::newRow("bad command shown, not obeyed")
            << args({"\x1b]52;c;aGk=\afetch"}) << env << Outcome::usageError << Command::history << ""
            << QStringList() << "未知命令：␛]52;c;aGk=␇fetch\n";
        // U+202E would reverse the display order of what follows it in a terminal, so it is
        // expected spelled out as <U+202E>. The closing line break in the expected text shows that
        // the message ends right after the argument.
        QTest::newRow("extra argument shown, not obeyed")
            << args({"extract", "a", "b\u202Ec"}) << env << Outcome::usageError << Command::extract << ""
            << QStringList() << "多余的参数：b<U+202E>c\n";
        // The escape character must come back as the visible symbol ␛, leaving the rest of the
        // sequence as ordinary text.
        QTest::newRow("unknown option shown, not obeyed")
            << args({"files", "t1", "--x\x1b[2J"}) << env << Outcome::usageError << Command::files << ""
            << QStringList() << "␛[2J";
        QTest::newRow("no command") << args({}) << env << Outcome::usageError << Command::history << ""
                                    << QStringList() << "缺少命令";
        // The program's own words, not the English of a parser library.
        QTest::newRow("unknown option") << args({"files", "t1", "--fast"}) << env << Outcome::usageError
                                        << Command::files << "" << QStringList() << "未知选项：--fast\n";
        QTest::newRow("unknown single-dash option")
            << args({"files", "t1", "-x"}) << env << Outcome::usageError << Command::files << ""
            << QStringList() << "未知选项：-x\n";
        // Other commands know --json, but options are judged per command, so here it gets the same
        // message as an invented one.
        QTest::newRow("option of another command")
            << args({"card", "--json"}) << env << Outcome::usageError << Command::card << "" << QStringList()
            << "未知选项：--json\n";
        QTest::newRow("option without its value")
            << args({"get", share, "-o"}) << env << Outcome::usageError << Command::get << "" << QStringList()
            << "选项 -o 缺少值\n";
        QTest::newRow("a flag given a value")
            << args({"files", "t1", "--json=yes"}) << env << Outcome::usageError << Command::files << ""
            << QStringList() << "选项 --json 不接受值\n";
        QTest::newRow("missing task number") << args({"download"}) << env << Outcome::usageError
                                             << Command::download << "" << QStringList() << "缺少参数";
        // An argument given but empty is told apart from one left out: the row above, with no task
        // number, expects a different message.
        QTest::newRow("empty task number") << args({"files", ""}) << env << Outcome::usageError
                                           << Command::files << "" << QStringList() << "任务号不能为空";
        QTest::newRow("one argument too many") << args({"extract", "a", "b"}) << env << Outcome::usageError
                                               << Command::extract << "" << QStringList() << "多余的参数：b";
        // Two folders would leave it unclear which one is meant, so the repeat is refused rather
        // than letting the last one win.
        QTest::newRow("an option twice")
            << args({"get", "a", "-o", "x", "-o", "y"}) << env << Outcome::usageError << Command::get << ""
            << QStringList() << "只能给出一次";

        // No card is supplied in the help and version rows, so these requests must be answered
        // before the card is demanded.
        QTest::newRow("program help") << args({"--help"}) << none << Outcome::help << Command::history << ""
                                      << QStringList() << "quarlo-cli <命令>";
        // The expected text spans a line break and the column spacing, so changing the layout of
        // the exit code table breaks this row too.
        QTest::newRow("program help lists the exit codes")
            << args({"--help"}) << none << Outcome::help << Command::history << "" << QStringList()
            << "退出码：\n  0    全部完成";
        // 143 is the usual shell convention for a process ended by a signal: 128 plus 15, the
        // number of SIGTERM.
        QTest::newRow("command help lists the exit codes")
            << args({"get", "-h"}) << none << Outcome::help << Command::history << "" << QStringList()
            << "143：SIGTERM";
        // The task number is missing as well as the card; the request for help has to win over
        // both complaints.
        QTest::newRow("command help needs no card")
            << args({"download", "--help"}) << none << Outcome::help << Command::history << ""
            << QStringList() << "quarlo-cli download <任务号>";
        QTest::newRow("command help names the JSON lines")
            << args({"get", "--help"}) << none << Outcome::help << Command::history << "" << QStringList()
            << "[-o 目录] [--json] [--card 卡密]";
        QTest::newRow("command help names the kinds of line")
            << args({"download", "--help"}) << none << Outcome::help << Command::history << ""
            << QStringList() << "end（状态与说明）";
        QTest::newRow("files --json stays one document")
            << args({"files", "--help"}) << none << Outcome::help << Command::history << "" << QStringList()
            << "以一个 JSON 数组输出";
        QTest::newRow("version") << args({"--version"}) << none << Outcome::version << Command::history << ""
                                 << QStringList() << "";
    }

    // A failed check leaves the function at once, so the outcome is compared first and the option
    // checks run just for command lines that were accepted.
    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(std::optional<QString>, environment);
        QFETCH(Outcome, outcome);
        QFETCH(Command, command);
        QFETCH(QString, card);
        QFETCH(QStringList, values);
        QFETCH(QString, text);

        const ParsedArguments parsed = parseArguments(arguments, environment);
        QCOMPARE(parsed.outcome, outcome);
        // Passing the actual text as the message makes a failure readable; a bare check would
        // report no more than that the search failed.
        QVERIFY2(parsed.text.contains(text), qPrintable(parsed.text));
        // Besides the specific complaint, every refused row must also show the usage section.
        if (outcome == Outcome::usageError)
            QVERIFY2(parsed.text.contains(QStringLiteral("用法：")), qPrintable(parsed.text));
        // Must stay ahead of the lines below: rows that do not run carry an empty list, and
        // values.at(0) on it would be out of range.
        if (outcome != Outcome::run)
            return;
        const CliOptions &options = parsed.options;
        QCOMPARE(options.command, command);
        QCOMPARE(options.card, card);
        QCOMPARE(options.share, values.at(0));
        QCOMPARE(options.code, values.at(1));
        QCOMPARE(options.tid, values.at(2));
        QCOMPARE(options.link, values.at(3));
        QCOMPARE(options.outputFolder.value_or(QString()), values.at(4));
        // The line above treats a missing folder and an empty one alike. This one tells them
        // apart: without the option the optional must hold nothing at all.
        QCOMPARE(options.outputFolder.has_value(), !values.at(4).isEmpty());
        // With exactly five entries this yields an empty list, the expectation for commands
        // without file ids.
        QCOMPARE(options.fids, values.mid(5));
    }

    void limitRate_data()
    {
        QTest::addColumn<QString>("text");
        // Zero is a valid rate, so it cannot double as the mark for refusal; a negative number
        // can, since no accepted rate is below zero.
        QTest::addColumn<qint64>("bytes"); // -1: refused
        QTest::newRow("bytes") << "1000" << qint64(1000);
        // Suffixes count in powers of 1024, so 500K is 512000 bytes, not 500000.
        QTest::newRow("kibibytes") << "500K" << qint64(500 * 1024);
        QTest::newRow("lower-case suffix") << "500k" << qint64(500 * 1024);
        QTest::newRow("mebibytes") << "2M" << qint64(2 << 20);
        // 1.5 times 2^20 equals 3 times 2^19, or 1572864, written as a shift to keep the
        // expectation an exact integer.
        QTest::newRow("decimal") << "1.5M" << qint64(3 << 19);
        QTest::newRow("gibibytes") << "1G" << (qint64(1) << 30);
        QTest::newRow("zero is no limit") << "0" << qint64(0);
        QTest::newRow("zero with a suffix") << "0K" << qint64(0);
        // (2^32 - 1) times 2^30 is 2^62 - 2^30, which still fits a signed 64-bit integer; the
        // shift has to be done in that width.
        QTest::newRow("largest") << "4294967295G" << (qint64(4294967295) << 30);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("negative") << "-1M" << qint64(-1);
        QTest::newRow("unknown suffix") << "5T" << qint64(-1);
        QTest::newRow("suffix alone") << "K" << qint64(-1);
        QTest::newRow("two suffixes") << "1KM" << qint64(-1);
        QTest::newRow("with a unit") << "500KB" << qint64(-1);
        QTest::newRow("spaces") << " 500K" << qint64(-1);
        // Rounding down would give 0, which means no limit, the opposite of what such a tiny rate
        // asks for; hence the refusal.
        QTest::newRow("below a byte per second") << "0.5" << qint64(-1);
        // About 10^14 times 2^30 is near 10^23, far beyond the 9.2 * 10^18 that a signed 64-bit
        // integer holds.
        QTest::newRow("too large") << "99999999999999G" << qint64(-1);
        // Unicode classes U+FF15 as a digit with value 5, so a check by character class alone
        // would let it through; it must be refused.
        QTest::newRow("full-width digits") << "\uff15K" << qint64(-1);
    }

    void limitRate()
    {
        QFETCH(QString, text);
        QFETCH(qint64, bytes);
        const std::optional<qint64> rate = parseRate(text);
        QCOMPARE(rate.value_or(-1), bytes);
        // The value travels as an argument of its own, so -1M must be taken as the option's value
        // despite its dash: the expected complaint is about the rate, not about an unknown option.
        const ParsedArguments parsed =
            parseArguments(QStringList{u"download"_qs, u"t1"_qs, u"--limit-rate"_qs, text}, u"card"_qs);
        if (bytes < 0) {
            QCOMPARE(parsed.outcome, Outcome::usageError);
            QVERIFY2(parsed.text.startsWith(u"限速无效："_qs), qPrintable(parsed.text));
        } else {
            QCOMPARE(parsed.outcome, Outcome::run);
            QCOMPARE(parsed.options.rateLimit, bytes);
        }
    }

    // The option belongs to the commands that fetch file contents; files, which only lists them,
    // must reject it. Left out, the rate is 0, the same as asking for no limit.
    void limitRateWhereFilesAreDownloaded()
    {
        for (const char *command : {"download", "get", "open"}) {
            const ParsedArguments parsed = parseArguments(
                QStringList{QString::fromLatin1(command), u"x"_qs, u"--limit-rate=2M"_qs}, u"card"_qs);
            QCOMPARE(parsed.outcome, Outcome::run);
            QCOMPARE(parsed.options.rateLimit, qint64(2 << 20));
        }
        const ParsedArguments files =
            parseArguments(QStringList{u"files"_qs, u"t1"_qs, u"--limit-rate"_qs, u"1M"_qs}, u"card"_qs);
        QCOMPARE(files.outcome, Outcome::usageError);
        QCOMPARE(parseArguments(QStringList{u"get"_qs, u"x"_qs}, u"card"_qs).options.rateLimit, qint64(0));
    }

    void connections_data()
    {
        QTest::addColumn<QString>("text");
        // Accepted counts run from 1 to 8, which leaves 0 free to mark refusal, including for the
        // text "0" itself.
        QTest::addColumn<int>("connections"); // 0: refused
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("four") << "4" << 4;
        QTest::newRow("the most") << "8" << 8;
        // Read as decimal; a parser that took the leading zero for octal would choke on the 8.
        QTest::newRow("leading zero") << "08" << 8;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("one too many") << "9" << 0;
        // This is 2^32 + 1, which would wrap to a valid 1 if it were cut to 32 bits before the
        // range check.
        QTest::newRow("far too many") << "4294967297" << 0;
        QTest::newRow("negative") << "-1" << 0;
        QTest::newRow("plus sign") << "+2" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("spaces") << " 2" << 0;
        QTest::newRow("decimal") << "2.0" << 0;
        QTest::newRow("hexadecimal") << "0x4" << 0;
        QTest::newRow("a word") << "max" << 0;
        QTest::newRow("full-width digit") << "\uff14" << 0;
    }

    void connections()
    {
        QFETCH(QString, text);
        QFETCH(int, connections);
        // An empty result is folded into 0, matching the table's mark for refusal.
        QCOMPARE(parseConnections(text).value_or(0), connections);
        const ParsedArguments parsed =
            parseArguments(QStringList{u"download"_qs, u"t1"_qs, u"--connections"_qs, text}, u"card"_qs);
        if (connections == 0) {
            QCOMPARE(parsed.outcome, Outcome::usageError);
            // The whole start of the message is compared, including the value as typed and the
            // permitted range, so a new maximum means changing this text along with the rows.
            QVERIFY2(parsed.text.startsWith(u"连接数无效："_qs + text + u"（应为 1 到 8 的整数）\n"_qs),
                     qPrintable(parsed.text));
        } else {
            QCOMPARE(parsed.outcome, Outcome::run);
            QCOMPARE(parsed.options.connections, connections);
        }
    }

    // The refused value is shown, not obeyed: a terminal escape in it stays visible.
    void connectionsErrorShowsTheValue()
    {
        const ParsedArguments parsed =
            parseArguments(QStringList{u"get"_qs, u"x"_qs, u"--connections=\x1b[2J4"_qs}, u"card"_qs);
        QCOMPARE(parsed.outcome, Outcome::usageError);
        // Matching up to the opening bracket shows that the value is complete, with its final 4,
        // and that just the escape character was replaced by its symbol U+241B.
        QVERIFY2(parsed.text.startsWith(u"连接数无效：\u241b[2J4（"_qs), qPrintable(parsed.text));
    }

    void connectionsWhereFilesAreDownloaded()
    {
        for (const char *command : {"download", "get", "open"}) {
            const ParsedArguments parsed = parseArguments(
                QStringList{QString::fromLatin1(command), u"x"_qs, u"--connections=3"_qs}, u"card"_qs);
            QCOMPARE(parsed.outcome, Outcome::run);
            QCOMPARE(parsed.options.connections, 3);
            const ParsedArguments help =
                parseArguments(QStringList{QString::fromLatin1(command), u"--help"_qs}, std::nullopt);
            // The two leading spaces and the line break tie the match to the option's own entry in
            // the help, not to a passing mention elsewhere.
            QVERIFY2(help.text.contains(u"  --connections 数目\n"_qs), qPrintable(help.text));
        }
        // For these commands the option is unknown altogether, so the valid value 2 makes no
        // difference.
        for (const char *command : {"files", "extract"}) {
            const ParsedArguments parsed = parseArguments(
                QStringList{QString::fromLatin1(command), u"t1"_qs, u"--connections"_qs, u"2"_qs},
                u"card"_qs);
            QCOMPARE(parsed.outcome, Outcome::usageError);
            QVERIFY2(parsed.text.startsWith(u"未知选项：--connections"_qs), qPrintable(parsed.text));
        }
        // The default is a single connection, not 0, because 0 lies outside the accepted range.
        QCOMPARE(parseArguments(QStringList{u"open"_qs, u"x"_qs}, u"card"_qs).options.connections, 1);
    }

    // Covers the flag after the last argument and between an argument and another option, plus its
    // default of off.
    void verboseForEveryCommand()
    {
        QVERIFY(parseArguments(args({"history", "--verbose"}), QStringLiteral("c")).options.verbose);
        QVERIFY(
            parseArguments(args({"get", "x", "--verbose", "-o", "d"}), QStringLiteral("c")).options.verbose);
        QVERIFY(!parseArguments(args({"files", "t1"}), QStringLiteral("c")).options.verbose);
        // -v stays --version, and only before a command.
        QCOMPARE(parseArguments(args({"-v"}), QStringLiteral("c")).outcome, Outcome::version);
    }

    // Tries both spellings, the long one placed ahead of the command's arguments, and checks that
    // output is not quiet unless asked for.
    void quietForEveryCommand()
    {
        QVERIFY(parseArguments(args({"history", "-q"}), QStringLiteral("c")).options.quiet);
        QVERIFY(parseArguments(args({"download", "--quiet", "t1", "1"}), QStringLiteral("c")).options.quiet);
        QVERIFY(!parseArguments(args({"files", "t1"}), QStringLiteral("c")).options.quiet);
    }

    void shellQuoting_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("posix");
        QTest::addColumn<QString>("windows");
        QTest::newRow("plain") << "t1"
                               << "t1"
                               << "t1";
        QTest::newRow("a path") << "/home/a/Quarlo-1.0"
                                << "/home/a/Quarlo-1.0"
                                << "/home/a/Quarlo-1.0";
        // A backslash is an escape character to a POSIX shell, so the path needs quotes there; on
        // Windows it is an ordinary path separator and stays bare.
        QTest::newRow("a drive path") << "C:\\Users\\a"
                                      << "'C:\\Users\\a'"
                                      << "C:\\Users\\a";
        QTest::newRow("a space") << "my dir"
                                 << "'my dir'"
                                 << "\"my dir\"";
        // Nothing can be escaped inside POSIX single quotes, so the quoted part is closed, an
        // escaped quote is added and a new part opened: 'it' then \' then 's'.
        QTest::newRow("a single quote") << "it's"
                                        << "'it'\\''s'"
                                        << "\"it's\"";
        QTest::newRow("expansions") << "$HOME `x` *"
                                    << "'$HOME `x` *'"
                                    << "\"$HOME `x` *\"";
        QTest::newRow("cmd's operators") << "a&b|c"
                                         << "'a&b|c'"
                                         << "\"a&b|c\"";
        // The Windows form doubles an inner double quote, turning a"b into "a""b", while POSIX
        // single quotes take it unchanged.
        QTest::newRow("a double quote") << "a\"b"
                                        << "'a\"b'"
                                        << "\"a\"\"b\"";
        // On Windows a single backslash before the closing quote would be read as escaping it, so
        // the last one is doubled; the one after D: precedes no quote and stays single.
        QTest::newRow("a backslash before the closing quote") << "D:\\my dir\\"
                                                              << "'D:\\my dir\\'"
                                                              << "\"D:\\my dir\\\\\"";
        QTest::newRow("not ASCII") << "下载"
                                   << "'下载'"
                                   << "\"下载\"";
        // Without the pair of quotes the argument would vanish from the command line and those
        // after it would move up one place.
        QTest::newRow("empty") << ""
                               << "''"
                               << "\"\"";
    }

    // The shell is passed as a parameter, so both styles are checked on whatever platform the
    // tests run.
    void shellQuoting()
    {
        QFETCH(QString, argument);
        QFETCH(QString, posix);
        QFETCH(QString, windows);
        QCOMPARE(shellQuoted(argument, Shell::posix), posix);
        QCOMPARE(shellQuoted(argument, Shell::windows), windows);
    }

    // The flag is placed before, between and after the other arguments, since its position must
    // not matter.
    void jsonFlag_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("json");
        QTest::newRow("files") << args({"files", "t1", "--json"}) << true;
        QTest::newRow("extract") << args({"extract", "x", "--json"}) << true;
        QTest::newRow("download, after the fids") << args({"download", "t1", "1", "--json", "-q"}) << true;
        QTest::newRow("get") << args({"get", "--json", "x", "-o", "d"}) << true;
        QTest::newRow("open") << args({"open", "quarlodl://download?tid=t1", "--json"}) << true;
        QTest::newRow("history") << args({"history", "--json"}) << true;
        QTest::newRow("not asked for") << args({"download", "t1"}) << false;
    }

    void jsonFlag()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, json);
        const ParsedArguments parsed = parseArguments(arguments, QStringLiteral("c"));
        // Checked first so that a refused command line cannot pass as one that merely left the
        // flag off.
        QCOMPARE(parsed.outcome, Outcome::run);
        QCOMPARE(parsed.options.json, json);
    }
};

// Creates a core application without a GUI, so the tests need no display. The moc file included
// below is required because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestCliArguments)
#include "test_cli_arguments.moc"
