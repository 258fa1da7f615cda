// Downloads the given HTTPS addresses at once with the download engine, each into --out, and
// exits when every job has ended: 0 when all are complete, 1 otherwise.
//   bench_driver --ca ca.pem --out DIR URL...
#include "async/anysignal.h"
#include "download/downloadqueue.h"
#include "download/safefilename.h"
#include "settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <cstdio>

using namespace quarlo;

namespace {

// The expected size of each file, asked of the server with a HEAD request as the service would
// have told it.
QCoro::Task<qint64> remoteSize(QNetworkAccessManager &manager, const QUrl &url, const QSslConfiguration &tls)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> reply(manager.head(request));
    if (!reply->isFinished())
        co_await AnySignal().on(reply.get(), &QNetworkReply::finished);
    co_return reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
}

QCoro::Task<int> run(QStringList urls, QString out, NetworkSettings settings)
{
    QNetworkAccessManager manager;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(settings.extraCaCertificates);
    DownloadQueue queue(
        [](const QString &tid, const QString &) -> QCoro::Task<DirectLink> {
            co_return DirectLink{QUrl(tid), QStringLiteral("quarlo-bench")};
        },
        [] {}, [](const QJsonObject &) {}, settings);
    for (const QString &text : urls) {
        const QUrl url(text);
        const qint64 size = co_await remoteSize(manager, url, tls);
        const QString name = localFileName(QFileInfo(url.path()).fileName());
        const QString target = QDir(out).filePath(name);
        queue.add(std::make_unique<DownloadJob>(url.toString(), QStringLiteral("1"), name, size,
                                                target + QStringLiteral(".part"), target));
    }
    co_await queue.idle();
    int failed = 0;
    for (const DownloadJob *job : queue.jobs()) {
        if (job->state != DownloadState::done) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(job->name),
                         qPrintable(job->error.value_or(QString())));
            ++failed;
        }
    }
    co_await queue.close();
    co_return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("ca"), QStringLiteral("PEM root to trust"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("folder for the files"), QStringLiteral("dir")});
    parser.addPositionalArgument(QStringLiteral("urls"), QStringLiteral("HTTPS addresses to download"));
    parser.process(application);
    const QStringList urls = parser.positionalArguments();
    if (urls.isEmpty() || !parser.isSet(QStringLiteral("out")))
        parser.showHelp(2);

    NetworkSettings settings;
    const QUrl first(urls.first());
    settings.storageDomain = first.host();
    settings.storagePort = first.port(443);
    QFile ca(parser.value(QStringLiteral("ca")));
    if (ca.open(QIODevice::ReadOnly))
        settings.extraCaCertificates = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);

    int code = 1;
    auto task = [&]() -> QCoro::Task<> {
        code = co_await run(urls, parser.value(QStringLiteral("out")), settings);
        QCoreApplication::exit(code);
    };
    QTimer::singleShot(0, [&] { task(); });
    QCoreApplication::exec();
    return code;
}
