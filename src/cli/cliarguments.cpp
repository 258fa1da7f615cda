/*
 * Turns the words after the program name into a ParsedArguments: a run with filled options, a help
 * text, a version request or a usage error. parseArguments finds the command's row in a constant
 * table, and that row decides which options readOptions accepts, how many positionals may follow
 * and what commandHelp prints. readOptions only sorts words into options and positionals; the
 * values are checked afterwards, with parseRate and parseConnections for the two numeric ones. The
 * first problem found ends the parse, so the order of the checks decides which message the user
 * sees.
 */
#include "cliarguments.h"

#include "api/netdiskapi.h"
#include "download/jobs/downloadqueue.h"
#include "ecmascript.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <limits>
#include <variant>

namespace quarlo::cli {

namespace {

const QString programName = QStringLiteral("quarlo-cli");

// Shared by the overview and every command's help, so the two cannot disagree. The codes for
// signals follow the shell convention of 128 plus the signal number: 130 is 128 + 2 for SIGINT.
QString exitCodes()
{
    return QStringLiteral("退出码：\n"
                          "  0    全部完成\n"
                          "  1    服务或下载出错，原因见错误输出\n"
                          "  2    参数错误\n"
                          "  130  因 Ctrl-C 停止（143：SIGTERM，129：SIGHUP），临时文件已保留\n");
}

// Serves as the requested help and also as the usage shown under an error when no command could be
// determined.
QString overview()
{
    return QStringLiteral(
               "用法：quarlo-cli <命令> [参数] [--card 卡密] [-q] [--json]\n"
               "\n"
               "命令：\n"
               "  extract \"<分享链接或整段分享文字>\" [--code 提取码]   提取分享，逐条显示线路尝试\n"
               "  files <任务号> [--json]                            列出任务的文件\n"
               "  download <任务号> [文件号...] [-o 目录]             下载指定文件，不指定则下载全部\n"
               "  get \"<分享文字>\" [--code 提取码] [-o 目录]          提取并下载全部文件\n"
               "  open \"quarlodl://download?tid=…\" [-o 目录]          下载网页交给下载器的任务\n"
               "  history                                            本卡密的历史提取记录\n"
               "  card                                               卡密的剩余次数和到期时间\n"
               "\n"
               "卡密取自 --card，未给出时取自环境变量 QUARLO_CARD。-q 只输出错误和最后的汇总。\n"
               "除 card 外的命令可加 --json：标准输出只有 JSON，files 输出一个数组，其余每行一个 JSON "
               "对象，\n"
               "以 event "
               "字段区分种类（task、attempt、extraction、start、progress、end、summary、history、error）。\n"
               "命令后加 --verbose 可显示请求、重试和停止等调试日志。\n"
               "默认保存目录：文档/Quarlo下载。\n"
               "\n") +
           exitCodes() +
           QStringLiteral("\n"
                          "  quarlo-cli --help | quarlo-cli <命令> --help | quarlo-cli --version\n");
}

// The kinds of line a command writes with --json; the README lists their members.
QString jsonEvents(Command command)
{
    switch (command) {
    case Command::extract:
        return QStringLiteral(
            "                task（任务号）、attempt（每条线路的尝试）、extraction（结果与文件列表）\n");
    case Command::get:
        return QStringLiteral(
            "                task（任务号）、attempt（每条线路的尝试）、extraction（结果与文件列表），\n"
            "                然后每个文件的 start（保存路径）、progress（进度）、end（状态与说明），\n"
            "                最后 summary（完成、失败、总数、字节数、退出码）\n");
    case Command::download:
    case Command::open:
        return QStringLiteral(
            "                task（任务号），每个文件的 start（保存路径）、progress（进度）、\n"
            "                end（状态与说明），最后 summary（完成、失败、总数、字节数、退出码）\n");
    case Command::history:
        return QStringLiteral("                每个任务一行 history（任务号、链接、状态、文件数、线路）\n");
    // These give no text: commandHelp words the single array of files itself, and card does not
    // take --json at all.
    case Command::files:
    case Command::card:
        break;
    }
    return QString();
}

// One row per command. A new command needs a row here and also a case in jsonEvents and in the
// last switch of parseArguments.
struct CommandSpec {
    Command command;
    QString name;
    QString usage;      // the line after "用法："
    int minPositionals; // the first positionals after the command
    int maxPositionals; // -1: any number
    bool takesCode;
    // Admits --limit-rate and --connections as well as -o, since all three matter only to commands
    // that save files.
    bool takesOutput;
    bool takesJson;
};

// Built on the first call and constant from then on. It must be returned by reference:
// parseArguments takes begin and end iterators from separate calls and keeps the found one until
// it returns.
const QList<CommandSpec> &commandSpecs()
{
    static const QList<CommandSpec> specs{
        {Command::extract, QStringLiteral("extract"),
         QStringLiteral(
             "quarlo-cli extract \"<分享链接或整段分享文字>\" [--code 提取码] [--json] [--card 卡密]"),
         1, 1, true, false, true},
        {Command::files, QStringLiteral("files"),
         QStringLiteral("quarlo-cli files <任务号> [--json] [--card 卡密]"), 1, 1, false, false, true},
        {Command::download, QStringLiteral("download"),
         QStringLiteral("quarlo-cli download <任务号> [文件号...] [-o 目录] [--json] [--card 卡密]"), 1, -1,
         false, true, true},
        {Command::get, QStringLiteral("get"),
         QStringLiteral("quarlo-cli get \"<分享文字>\" [--code 提取码] [-o 目录] [--json] [--card 卡密]"), 1,
         1, true, true, true},
        {Command::open, QStringLiteral("open"),
         QStringLiteral(
             "quarlo-cli open \"quarlodl://download?tid=…[&fid=…]\" [-o 目录] [--json] [--card 卡密]"),
         1, 1, false, true, true},
        {Command::history, QStringLiteral("history"),
         QStringLiteral("quarlo-cli history [--json] [--card 卡密]"), 0, 0, false, false, true},
        {Command::card, QStringLiteral("card"), QStringLiteral("quarlo-cli card [--card 卡密]"), 0, 0, false,
         false, false},
    };
    return specs;
}

QString commandHelp(const CommandSpec &spec)
{
    QString text = QStringLiteral("用法：") + spec.usage + QLatin1Char('\n');
    text += QStringLiteral("  --card 卡密   访问卡密；未给出时取自环境变量 QUARLO_CARD\n");
    text += QStringLiteral("  -q, --quiet   只输出错误和最后的汇总\n");
    if (spec.takesCode)
        text += QStringLiteral("  --code 提取码 4 位提取码（分享文字中已含提取码时以其为准）\n");
    if (spec.takesOutput) {
        text += QStringLiteral("  -o 目录       保存目录，默认为 文档/Quarlo下载\n");
        text += QStringLiteral("  --limit-rate 速度\n"
                               "                全部下载合计的限速，字节每秒，可加 K、M、G（如 500K、2M）\n");
        // Both numbers come from DownloadQueue, so the help states the same upper limit that
        // parseConnections enforces. The shift by 20 turns the threshold from bytes into units of
        // 1048576 bytes.
        text +=
            QStringLiteral(
                "  --connections 数目\n"
                "                每个大文件同时使用的连接数，1 到 %1，默认 1；小于 %2 MB 的文件只用一个\n")
                .arg(DownloadQueue::maxConnections)
                .arg(DownloadQueue::splitThreshold >> 20);
    }
    // files must be tested first: it takes --json too, but writes one array instead of one object
    // per line.
    if (spec.takesJson && spec.command == Command::files) {
        text += QStringLiteral("  --json        以一个 JSON 数组输出\n");
    } else if (spec.takesJson) {
        text +=
            QStringLiteral("  --json        标准输出每行一个 JSON 对象（JSON Lines），event 字段为种类：\n");
        text += jsonEvents(spec.command);
        text += QStringLiteral(
            "                错误仍以文字写到标准错误；因错误或中断结束时，最后一行为 error；\n"
            "                与 -q 同用时只省去 progress 和 attempt 行\n");
    }
    text += QStringLiteral("  --verbose     显示调试日志（请求、重试、停止）\n");
    text += QLatin1Char('\n') + exitCodes();
    return text;
}

// The options as the user typed them: "--name value", "--name=value", and a single dash as well as
// two ("-o", "-card"). Qt's own parser is not used: its error texts are English.
struct OptionValues {
    QHash<QString, QStringList> values; // canonical name -> every value given (empty for a flag)
    // Words that are no option, in the order given, including everything after a bare "--".
    QStringList positionals;
};

struct OptionSpec {
    // The key under which values are stored, so "-o" and "--output" land in the same list.
    QString name;  // canonical
    QString alias; // or empty
    bool takesValue;
};

// Gives either the sorted words or a finished error message for the first bad option. Repeated
// options are not refused here; all their values are collected and the caller judges them.
std::variant<OptionValues, QString> readOptions(const QStringList &arguments, const QList<OptionSpec> &specs)
{
    OptionValues read;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Everything after "--" is positional even if it starts with a dash, which is the way to
        // pass such a share text or task number.
        if (argument == QLatin1String("--")) {
            read.positionals += arguments.mid(i + 1);
            break;
        }
        // A lone "-" is a positional, not an option with an empty name.
        if (!argument.startsWith(QLatin1Char('-')) || argument.size() == 1) {
            read.positionals.append(argument);
            continue;
        }
        const QString body = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = body.indexOf(QLatin1Char('='));
        // Only the first equals sign splits, so "--card=a=b" names "card" and has the value "a=b".
        const QString name = equals < 0 ? body : body.left(equals);
        const auto spec = std::find_if(specs.cbegin(), specs.cend(), [&](const OptionSpec &candidate) {
            // The test for an empty alias matters for input such as "--=x": its name is empty and
            // would otherwise match the first option that has no alias.
            return candidate.name == name || (!candidate.alias.isEmpty() && candidate.alias == name);
        });
        // Error texts show only the part before the equals sign, so a card code in a mistyped
        // "--crad=..." is not echoed to the terminal.
        const QString shown = visibleText(equals < 0 ? argument : argument.left(argument.indexOf(u'=')));
        if (spec == specs.cend())
            return QStringLiteral("未知选项：") + shown;
        // The lookup with [] creates the entry, and for a flag that is its whole effect: the list
        // stays empty, but its key is what isSet finds later.
        QStringList &values = read.values[spec->name];
        if (!spec->takesValue) {
            if (equals >= 0)
                return QStringLiteral("选项 %1 不接受值").arg(shown);
            continue; // a flag given twice is still the flag
        }
        if (equals >= 0) {
            values.append(body.mid(equals + 1));
        } else if (i + 1 < arguments.size()) {
            // The next word is consumed whatever it looks like: "--card --json" makes "--json" the
            // card code and does not switch JSON on. Advancing i keeps the loop from reading that
            // word again.
            values.append(arguments.at(++i));
        } else {
            return QStringLiteral("选项 %1 缺少值").arg(shown);
        }
    }
    return read;
}

// The usage is the overview or one command's usage line, depending on whether the command was
// recognised. The options are left as constructed and carry nothing from the command line.
ParsedArguments usageError(const QString &message, const QString &usage)
{
    ParsedArguments parsed;
    parsed.outcome = ParsedArguments::Outcome::usageError;
    parsed.text = message + QLatin1Char('\n') + usage;
    return parsed;
}

ParsedArguments textOutcome(ParsedArguments::Outcome outcome, const QString &text = {})
{
    ParsedArguments parsed;
    parsed.outcome = outcome;
    parsed.text = text;
    return parsed;
}

} // namespace

// Gives bytes per second, 0 for no limit, or nothing if the text is no usable rate. Units are
// powers of 1024: "1.5M" is 1 << 20 = 1048576 plus (5 << 20) / 10 = 524288, together 1572864.
std::optional<qint64> parseRate(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,15})(?:\\.([0-9]{1,9}))?([kKmMgG]?)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QString unit = match.captured(3).toLower();
    const int shift = unit == QLatin1String("k")   ? 10
                      : unit == QLatin1String("m") ? 20
                      : unit == QLatin1String("g") ? 30
                                                   : 0;
    const qint64 whole = match.captured(1).toLongLong();
    // The limit is 4294967295, whatever the unit. With it the largest shift, 30, stays below 2^62,
    // which leaves room for the fraction in a signed 64-bit number.
    if (whole > (std::numeric_limits<qint64>::max() >> 31))
        return std::nullopt;
    qint64 bytes = whole << shift;
    const QString digits = match.captured(2);
    const qint64 fraction = digits.isEmpty() ? 0 : digits.toLongLong();
    if (whole == 0 && fraction == 0)
        return 0; // as with curl: no limit
    if (fraction > 0) {
        // The scale follows the number of digits, not the value, so leading zeros count: "1.05K"
        // has fraction 5 and scale 100, adding 5120 / 100 = 51 to 1024. At most nine digits keep
        // the shifted fraction below 2^60.
        qint64 scale = 1;
        for (qsizetype i = 0; i < digits.size(); ++i)
            scale *= 10;
        bytes += (fraction << shift) / scale;
    }
    // A rate above zero can still round down to 0 bytes, as "0.5" does. It is refused, because
    // returning 0 would mean no limit.
    if (bytes <= 0)
        return std::nullopt;
    return bytes;
}

std::optional<int> parseConnections(const QString &text)
{
    // Nine digits always fit an int, so toInt cannot overflow; the range is checked below.
    static const QRegularExpression form(QStringLiteral("^[0-9]{1,9}$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const int connections = text.toInt();
    if (connections < 1 || connections > DownloadQueue::maxConnections)
        return std::nullopt;
    return connections;
}

// The command has to be the first word; an option in front of it is reported as an unknown
// command. The card code in the environment is used only when --card is absent.
ParsedArguments parseArguments(const QStringList &arguments,
                               const std::optional<QString> &cardFromEnvironment)
{
    if (arguments.isEmpty())
        return usageError(QStringLiteral("缺少命令"), overview());
    const QString first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help"))
        return textOutcome(ParsedArguments::Outcome::help, overview());
    if (first == QLatin1String("--version") || first == QLatin1String("-v"))
        return textOutcome(ParsedArguments::Outcome::version);

    const auto spec = std::find_if(commandSpecs().cbegin(), commandSpecs().cend(),
                                   [&](const CommandSpec &candidate) { return candidate.name == first; });
    if (spec == commandSpecs().cend())
        return usageError(QStringLiteral("未知命令：") + visibleText(first), overview());
    const QString usage = QStringLiteral("用法：") + spec->usage + QLatin1Char('\n');

    QList<OptionSpec> specs{{QStringLiteral("help"), QStringLiteral("h"), false},
                            {QStringLiteral("verbose"), QString(), false},
                            {QStringLiteral("card"), QString(), true},
                            {QStringLiteral("quiet"), QStringLiteral("q"), false}};
    // Options the command does not take are left out of the list, so readOptions reports them as
    // unknown and the later isSet tests need not look at the command again.
    if (spec->takesCode)
        specs.append({QStringLiteral("code"), QString(), true});
    if (spec->takesOutput) {
        specs.append({QStringLiteral("output"), QStringLiteral("o"), true});
        specs.append({QStringLiteral("limit-rate"), QString(), true});
        specs.append({QStringLiteral("connections"), QString(), true});
    }
    if (spec->takesJson)
        specs.append({QStringLiteral("json"), QString(), false});
    const auto readOrError = readOptions(arguments.mid(1), specs);
    if (const auto *error = std::get_if<QString>(&readOrError))
        return usageError(*error, usage);
    const OptionValues &given = std::get<OptionValues>(readOrError);
    const auto isSet = [&](const char *name) { return given.values.contains(QLatin1String(name)); };
    // Gives an empty string for an option that is absent or a flag, so isSet is needed to tell
    // "not given" from "given as empty".
    const auto value = [&](const char *name) { return given.values.value(QLatin1String(name)).value(0); };
    // Comes before the checks of positionals and card, so "download --help" works without a task
    // number or a card. A bad option on the same line still wins, as readOptions has already
    // failed.
    if (isSet("help"))
        return textOutcome(ParsedArguments::Outcome::help, commandHelp(*spec));

    const QStringList &positionals = given.positionals;
    if (positionals.size() < spec->minPositionals)
        return usageError(QStringLiteral("缺少参数"), usage);
    // Without the test for -1, every download would be refused, since any count exceeds it. The
    // maximum is also the index of the first surplus word, which the message shows.
    if (spec->maxPositionals >= 0 && positionals.size() > spec->maxPositionals)
        return usageError(QStringLiteral("多余的参数：") + visibleText(positionals.at(spec->maxPositionals)),
                          usage);
    // Flags never trip this, their lists being empty. "-o a --output b" does, because both values
    // are stored under "output".
    const bool repeated = std::any_of(given.values.cbegin(), given.values.cend(),
                                      [](const QStringList &values) { return values.size() > 1; });
    if (repeated)
        return usageError(QStringLiteral("同一选项只能给出一次"), usage);

    CliOptions options;
    options.command = spec->command;
    // A blank --card does not fall back to the environment; it ends in the error below.
    const std::optional<QString> rawCard = isSet("card") ? value("card") : cardFromEnvironment;
    // The same rule as the login panel: a code of white space only is no code.
    if (!rawCard || trimEcmaSpace(*rawCard).isEmpty())
        return usageError(messages::enterCardCode(), usage);
    options.card = normalizedCardCode(*rawCard);
    if (spec->takesCode)
        options.code = value("code");
    // An explicit "--output=" is an error, while leaving the option out keeps the default of
    // CliOptions.
    if (isSet("output")) {
        if (value("output").isEmpty())
            return usageError(QStringLiteral("保存目录不能为空"), usage);
        options.outputFolder = value("output");
    }
    if (isSet("limit-rate")) {
        const std::optional<qint64> rate = parseRate(value("limit-rate"));
        if (!rate)
            return usageError(QStringLiteral("限速无效：") + visibleText(value("limit-rate")) +
                                  QStringLiteral("（应为每秒字节数，可加 K、M、G，如 500K、2M）"),
                              usage);
        options.rateLimit = *rate;
    }
    if (isSet("connections")) {
        const std::optional<int> connections = parseConnections(value("connections"));
        if (!connections)
            return usageError(
                QStringLiteral("连接数无效：") + visibleText(value("connections")) +
                    QStringLiteral("（应为 1 到 %1 的整数）").arg(DownloadQueue::maxConnections),
                usage);
        options.connections = *connections;
    }
    options.json = isSet("json");
    options.verbose = isSet("verbose");
    options.quiet = isSet("quiet");
    switch (spec->command) {
    case Command::extract:
    case Command::get:
        options.share = positionals.at(0);
        break;
    case Command::files:
        options.tid = positionals.at(0);
        break;
    case Command::download:
        options.tid = positionals.at(0);
        // Empty when only the task number is given, which the help text defines as all files.
        options.fids = positionals.mid(1);
        break;
    case Command::open:
        options.link = positionals.at(0);
        break;
    case Command::history:
    case Command::card:
        break;
    }
    // The count of positionals accepts a quoted empty word, so "" has to be caught here. Share
    // texts and links pass through unchecked.
    if ((spec->command == Command::files || spec->command == Command::download) && options.tid.isEmpty())
        return usageError(QStringLiteral("任务号不能为空"), usage);

    ParsedArguments parsed;
    parsed.outcome = ParsedArguments::Outcome::run;
    parsed.options = options;
    return parsed;
}

} // namespace quarlo::cli
