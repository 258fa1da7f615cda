#include "handoff/linkchannel.h"
#include "launcharguments.h"
#include "network.h"
#include "sleepguard.h"
#include "startupfailure.h"
#include "taskbarfeed.h"
#include "terminationsignal.h"
#include "windowplacement.h"
#include "windows_console.h"
#include "windows_registration.h"
#include "windows_taskbar.h"
#include "windows_theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QScreen>
#include <QTranslator>

using quarlo::LinkChannel;

namespace {

QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/quarlo/host/icons/quarlo-downloader-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}

// The first frame makes the window visible: until then it is shown but fully transparent, since
// a window that is not shown draws no frame at all.
void showAtFirstFrame(QQuickView &view)
{
    view.setOpacity(0);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&view, connection] {
        QObject::disconnect(*connection);
        view.setOpacity(1);
    });
    view.show();
}

void bringToFront(QQuickView &view)
{
    // A closed window is gone for good: the program is ending, and a late hand-off must not make
    // it anew.
    if (!view.handle())
        return;
    if (view.windowStates() & Qt::WindowMinimized)
        view.showNormal();
    view.raise();
    view.requestActivate();
}

#ifdef Q_OS_WIN
// The faces of Windows' own interface, named: Segoe UI for Latin text, Microsoft YaHei UI for
// Chinese, which Qt takes in turn for the characters the first lacks. Left to the system's
// message font, a system that lacks it gives whatever face it finds first, which was a serif one
// under wine.
void useWindowsInterfaceFont()
{
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI")});
    font.setStyleHint(QFont::SansSerif);
    QGuiApplication::setFont(font);
}
#endif

QString interfaceUnavailableMessage()
{
    return QStringLiteral("程序的界面文件缺失或已损坏，无法启动。请重新安装本程序。");
}

} // namespace

int main(int argc, char *argv[])
{
    // A launch that only hands its link over needs no window system, so the GUI application is
    // made only once this process knows that it is the one to run. No other application object
    // may come first: the accessibility bridge would not survive it.
    const QStringList arguments = quarlo::host::launchArguments(argc, argv);
#ifdef Q_OS_WIN
    if (arguments == QStringList{QStringLiteral("--register-scheme")})
        return quarlo::host::registerScheme(quarlo::host::executablePath()) ? 0 : 1;
    if (arguments == QStringList{QStringLiteral("--unregister-scheme")})
        return quarlo::host::unregisterScheme(quarlo::host::executablePath()) ? 0 : 1;
#endif
    if (LinkChannel::forwardToRunningInstance(arguments))
        return 0;
#ifdef Q_OS_WIN
    quarlo::host::attachConsole();
    // The console it was started from: Ctrl-C there is not for the window, and closing it closes
    // the window the orderly way. Until the window exists there is nothing to close but the loop.
    QWindow *mainWindow = nullptr;
    quarlo::host::ConsoleEvents consoleEvents([&mainWindow] {
        if (mainWindow)
            mainWindow->close();
        else
            QCoreApplication::quit();
    });
#endif

    // Qt sees the program name alone: it acts on options such as -platformpluginpath or -plugin
    // wherever they stand, and a link that Windows splits at a quote arrives as several
    // arguments. The application gets the launch's arguments through the link channel.
    int qtArgumentCount = 1;
    QGuiApplication application(qtArgumentCount, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quarlo_downloader"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("鲸梭快传"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quarlo-downloader"));
    QGuiApplication::setWindowIcon(applicationIcon());
#ifdef Q_OS_WIN
    useWindowsInterfaceFont();
#endif
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The texts of what Qt draws itself (a folder picker where the desktop offers none of its
    // own) in Chinese, as the rest of the program, where the system has Qt's translations.
    QTranslator qtTexts;
    QTranslator qtQuickTexts;
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (qtTexts.load(QStringLiteral("qtbase_zh_CN"), translations))
        QCoreApplication::installTranslator(&qtTexts);
    if (qtQuickTexts.load(QStringLiteral("qtdeclarative_zh_CN"), translations))
        QCoreApplication::installTranslator(&qtQuickTexts);
    if (!quarlo::chooseTlsBackend()) {
        quarlo::host::reportStartupFailure(quarlo::tlsBackendUnavailableMessage());
        return 1;
    }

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
    // On a screen too small for it (or a large scale on a small one) the window keeps inside the
    // area the taskbar or panels leave; on Windows its frame is placed again below, in physical
    // pixels.
    const QRect wanted(quarlo::host::mainWindowPlacement.origin, quarlo::host::mainWindowPlacement.size);
    const QScreen *screen = QGuiApplication::screenAt(wanted.topLeft());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    view.setGeometry(screen ? quarlo::host::fittedFrame(wanted, screen->availableGeometry()) : wanted);
    QQmlEngine::setObjectOwnership(&links, QQmlEngine::CppOwnership); // lives on the stack
    QObject::connect(&links, &LinkChannel::activationRequested, &view, [&view] { bringToFront(view); });
    // A forwarded link is something the user just asked for: show where it lands.
    QObject::connect(&links, &LinkChannel::linksForwarded, &view, [&view] { bringToFront(view); });
    view.setInitialProperties({{QStringLiteral("linkChannel"), QVariant::fromValue<QObject *>(&links)}});
    view.setSource(QUrl(QStringLiteral("qrc:/quarlo/host/Main.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError &error : view.errors())
            qCritical().noquote() << error.toString();
        quarlo::host::reportStartupFailure(interfaceUnavailableMessage());
        return 1;
    }
    quarlo::host::closeOnTerminationRequest(view);
    // The machine stays awake while downloads run; made here, on the thread that runs the window,
    // which is the one that owns Windows' execution state.
    quarlo::host::SleepGuard sleepGuard(quarlo::host::systemSleepInhibitor());
#ifdef Q_OS_WIN
    mainWindow = &view;
    quarlo::host::followSystemTheme(view);
    // Qt places the client area and rounds the scaled position; Windows places the frame, with
    // the position and size cut toward zero. The window is still hidden here.
    quarlo::host::placeWindowFrame(quintptr(view.winId()), quarlo::host::mainWindowPlacement);
    // The downloads' overall progress on the taskbar button, and a flash when all are saved while
    // the window is not in front.
    quarlo::host::TaskbarButton taskbarButton(quintptr(view.winId()));
    quarlo::host::TaskbarFeed taskbarFeed(
        *view.rootObject(),
        [&taskbarButton](const quarlo::host::TaskbarDisplay &display) { taskbarButton.show(display); },
        [&taskbarButton] { taskbarButton.flashUnlessInFront(); });
#else
    quarlo::host::TaskbarFeed taskbarFeed(*view.rootObject(), {}, {});
#endif
    taskbarFeed.setListener(
        [&sleepGuard](const QList<quarlo::host::TaskbarJob> &jobs) { sleepGuard.update(jobs); });
    showAtFirstFrame(view);
    return QGuiApplication::exec();
}
