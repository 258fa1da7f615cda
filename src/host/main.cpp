#include "handoff/linkchannel.h"
#include "terminationsignal.h"
#include "windows_registration.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

using quarlo::LinkChannel;

namespace {

// The launch's arguments without the program path, as the application logic receives them.
QStringList entryArguments(const QStringList &arguments)
{
    return arguments.mid(1);
}

void bringToFront(QQuickView &view)
{
    if (view.windowStates() & Qt::WindowMinimized)
        view.showNormal();
    view.raise();
    view.requestActivate();
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    {
        // A launch that only hands its link over needs no window system: the GUI application is
        // made only once this process knows that it is the one to run.
        QCoreApplication launch(argc, argv);
        arguments = entryArguments(QCoreApplication::arguments());
#ifdef Q_OS_WIN
        if (arguments == QStringList{QStringLiteral("--register-scheme")})
            return quarlo::host::registerScheme(QCoreApplication::applicationFilePath()) ? 0 : 1;
        if (arguments == QStringList{QStringLiteral("--unregister-scheme")})
            return quarlo::host::unregisterScheme() ? 0 : 1;
#endif
        if (LinkChannel::forwardToRunningInstance(arguments))
            return 0;
    }

    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quarlo_downloader"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("鲸梭快传"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // Listening right away keeps the time short in which a second launch finds no one to hand
    // over to. Losing that race to another instance means handing over after all.
    LinkChannel links;
    if (!links.listen() && LinkChannel::forwardToRunningInstance(arguments))
        return 0;
    links.setStartArguments(arguments);

    QQuickView view;
    view.engine()->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    view.setTitle(QStringLiteral("鲸梭快传"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0x12, 0x14, 0x18));
    view.setGeometry(10, 10, 1280, 720);
    QQmlEngine::setObjectOwnership(&links, QQmlEngine::CppOwnership); // lives on the stack
    QObject::connect(&links, &LinkChannel::activationRequested, &view, [&view] { bringToFront(view); });
    view.setInitialProperties({{QStringLiteral("linkChannel"), QVariant::fromValue<QObject *>(&links)}});
    view.setSource(QUrl(QStringLiteral("qrc:/quarlo/host/Main.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    quarlo::host::closeOnTerminationRequest(view);
    view.show();
    return QGuiApplication::exec();
}
