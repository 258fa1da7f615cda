#include "cliarguments.h"

#include "api/netdiskapi.h"
#include "ecmascript.h"
#include "text/messages.h"
#include "text/visibletext.h"

#include <QCommandLineParser>

namespace quarlo::cli {

namespace {

const QString programName = QStringLiteral("quarlo-cli");

QString overview()
{
    return QStringLiteral(
        "用法：quarlo-cli <命令> [参数] [--card 卡密] [-q]\n"
        "\n"
        "命令：\n"
        "  extract \"<分享链接或整段分享文字>\" [--code 提取码]   提取分享，逐条显示线路尝试\n"
        "  files <任务号> [--json]                            列出任务的文件\n"
        "  download <任务号> [文件号...] [-o 目录]             下载指定文件，不指定则下载全部\n"
        "  get \"<分享文字>\" [--code 提取码] [-o 目录]          提取并下载全部文件\n"
        "  open \"quarlodl://download?tid=…\" [-o 目录]          下载网页交给下载器的任务\n"
        "  history                                            本卡密的历史提取记录\n"
        "\n"
        "卡密取自 --card，未给出时取自环境变量 QUARLO_CARD。-q 只输出错误和最后的汇总。\n"
        "命令后加 --verbose 可显示请求、重试和停止等调试日志。\n"
        "默认保存目录：文档/Quarlo下载。\n"
        "  quarlo-cli --help | quarlo-cli <命令> --help | quarlo-cli --version\n");
}

struct CommandSpec {
    Command command;
    QString name;
    QString usage;      // the line after "用法："
    int minPositionals; // the first positionals after the command
    int maxPositionals; // -1: any number
    bool takesCode;
    bool takesOutput;
    bool takesJson;
};

const QList<CommandSpec> &commandSpecs()
{
    static const QList<CommandSpec> specs{
        {Command::extract, QStringLiteral("extract"),
         QStringLiteral("quarlo-cli extract \"<分享链接或整段分享文字>\" [--code 提取码] [--card 卡密]"), 1,
         1, true, false, false},
        {Command::files, QStringLiteral("files"),
         QStringLiteral("quarlo-cli files <任务号> [--json] [--card 卡密]"), 1, 1, false, false, true},
        {Command::download, QStringLiteral("download"),
         QStringLiteral("quarlo-cli download <任务号> [文件号...] [-o 目录] [--card 卡密]"), 1, -1, false,
         true, false},
        {Command::get, QStringLiteral("get"),
         QStringLiteral("quarlo-cli get \"<分享文字>\" [--code 提取码] [-o 目录] [--card 卡密]"), 1, 1, true,
         true, false},
        {Command::open, QStringLiteral("open"),
         QStringLiteral("quarlo-cli open \"quarlodl://download?tid=…[&fid=…]\" [-o 目录] [--card 卡密]"), 1,
         1, false, true, false},
        {Command::history, QStringLiteral("history"), QStringLiteral("quarlo-cli history [--card 卡密]"), 0,
         0, false, false, false},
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
    if (spec.takesOutput)
        text += QStringLiteral("  -o 目录       保存目录，默认为 文档/Quarlo下载\n");
    if (spec.takesJson)
        text += QStringLiteral("  --json        以一个 JSON 数组输出\n");
    text += QStringLiteral("  --verbose     显示调试日志（请求、重试、停止）\n");
    return text;
}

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

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption card(QStringLiteral("card"), QString(), QStringLiteral("code"));
    const QCommandLineOption code(QStringLiteral("code"), QString(), QStringLiteral("code"));
    const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")}, QString(),
                                    QStringLiteral("folder"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
    parser.addOption(help);
    parser.addOption(verbose);
    parser.addOption(card);
    parser.addOption(quiet);
    if (spec->takesCode)
        parser.addOption(code);
    if (spec->takesOutput)
        parser.addOption(output);
    if (spec->takesJson)
        parser.addOption(json);
    if (!parser.parse(QStringList{programName} + arguments.mid(1)))
        return usageError(QStringLiteral("参数错误：") + visibleText(parser.errorText()), usage);
    if (parser.isSet(help))
        return textOutcome(ParsedArguments::Outcome::help, commandHelp(*spec));

    const QStringList positionals = parser.positionalArguments();
    if (positionals.size() < spec->minPositionals)
        return usageError(QStringLiteral("缺少参数"), usage);
    if (spec->maxPositionals >= 0 && positionals.size() > spec->maxPositionals)
        return usageError(QStringLiteral("多余的参数：") + visibleText(positionals.at(spec->maxPositionals)),
                          usage);
    const bool repeated = parser.values(card).size() > 1 ||
                          (spec->takesCode && parser.values(code).size() > 1) ||
                          (spec->takesOutput && parser.values(output).size() > 1);
    if (repeated)
        return usageError(QStringLiteral("同一选项只能给出一次"), usage);

    CliOptions options;
    options.command = spec->command;
    const std::optional<QString> rawCard = parser.isSet(card) ? parser.value(card) : cardFromEnvironment;
    // The same rule as the login panel: a code of white space only is no code.
    if (!rawCard || trimEcmaSpace(*rawCard).isEmpty())
        return usageError(messages::enterCardCode(), usage);
    options.card = normalizedCardCode(*rawCard);
    if (spec->takesCode)
        options.code = parser.value(code);
    if (spec->takesOutput && parser.isSet(output)) {
        if (parser.value(output).isEmpty())
            return usageError(QStringLiteral("保存目录不能为空"), usage);
        options.outputFolder = parser.value(output);
    }
    options.json = spec->takesJson && parser.isSet(json);
    options.verbose = parser.isSet(verbose);
    options.quiet = parser.isSet(quiet);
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
        options.fids = positionals.mid(1);
        break;
    case Command::open:
        options.link = positionals.at(0);
        break;
    case Command::history:
        break;
    }
    if ((spec->command == Command::files || spec->command == Command::download) && options.tid.isEmpty())
        return usageError(QStringLiteral("任务号不能为空"), usage);

    ParsedArguments parsed;
    parsed.outcome = ParsedArguments::Outcome::run;
    parsed.options = options;
    return parsed;
}

} // namespace quarlo::cli
