#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

namespace {

// The launch's arguments without the program path, as the application logic receives them.
QStringList entryArguments(const QStringList &arguments)
{
    return arguments.mid(1);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quarlo_downloader"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("鲸梭快传"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQuickView view;
    view.engine()->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    view.setTitle(QStringLiteral("鲸梭快传"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0x12, 0x14, 0x18));
    view.setGeometry(10, 10, 1280, 720);
    view.setInitialProperties({{QStringLiteral("entryArguments"), entryArguments(QCoreApplication::arguments())}});
    view.setSource(QUrl(QStringLiteral("qrc:/quarlo/host/Main.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    view.show();
    return QGuiApplication::exec();
}
