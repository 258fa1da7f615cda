// A stand-in for the program's entry in the link channel tests. It launches like the host (hand
// over to a running instance, else listen and take its start arguments) and writes what its
// channel delivers to standard output, one line per event:
//   listening | link <url> | failed | activate
//
// usage: quarlo_linkpeer [--name <server>] [--peer-deadline <ms>] [--forward-only] -- <arguments>
// Without --name it uses the program's own per-user server name.
// Exit codes: 0 handed over; 1 not handed over (--forward-only); 2 neither handed over nor listening.

#include "handoff/linkchannel.h"

#include <QCoreApplication>
#include <cstdio>

using quarlo::LinkChannel;

namespace {

void report(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList options = QCoreApplication::arguments().mid(1);
    const qsizetype separator = options.indexOf(QStringLiteral("--"));
    const QStringList arguments = separator < 0 ? QStringList() : options.mid(separator + 1);
    options = options.mid(0, separator);

    QString serverName;
    std::chrono::milliseconds peerDeadline = LinkChannel::defaultPeerDeadline;
    bool forwardOnly = false;
    for (qsizetype i = 0; i < options.size(); ++i) {
        if (options[i] == u"--name" && i + 1 < options.size())
            serverName = options[++i];
        else if (options[i] == u"--peer-deadline" && i + 1 < options.size())
            peerDeadline = std::chrono::milliseconds(options[++i].toInt());
        else if (options[i] == u"--forward-only")
            forwardOnly = true;
    }

    if (serverName.isEmpty())
        serverName = LinkChannel::defaultServerName();
    if (LinkChannel::forwardToRunningInstance(arguments, serverName))
        return 0;
    if (forwardOnly)
        return 1;

    LinkChannel channel(serverName, peerDeadline);
    if (!channel.listen())
        return LinkChannel::forwardToRunningInstance(arguments, serverName) ? 0 : 2;
    QObject::connect(&channel, &LinkChannel::linkReceived, [](const QUrl &link) {
        report(QStringLiteral("link ") + link.toString(QUrl::FullyEncoded));
    });
    QObject::connect(&channel, &LinkChannel::receiveFailed, [] { report(QStringLiteral("failed")); });
    QObject::connect(&channel, &LinkChannel::activationRequested, [] { report(QStringLiteral("activate")); });
    report(QStringLiteral("listening"));
    channel.setStartArguments(arguments);
    return QCoreApplication::exec();
}
