// The desktop program's window as the program makes it (the same QML module and page, the same
// link channel, so that a quarlodl:// link given at the start is taken up), with a watch on the
// event loop: a 5 ms timer whose lateness is kept for every tick. At exit it writes them to the
// file named by QUARLO_BENCH_LATENESS, for bench/window:
//   start <monotonic ms at start>
//   rows <ms since start when the download list got its first row, or -1>
//   <ms since start> <lateness ms>      (one line per tick)
// Linux only; the parts of the program's host for Windows are left out.
#include "handoff/linkchannel.h"
#include "launcharguments.h"
#include "network.h"
#include "terminationsignal.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <vector>

namespace {

class LoopWatch
{
public:
    LoopWatch()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_ticks.push_back({now, std::max<qint64>(now - m_last - period * 1000000, 0)});
            m_last = now;
        });
        m_timer.start(period);
    }

    void rowsArrived()
    {
        if (m_rows < 0)
            m_rows = m_clock.nsecsElapsed();
    }

    void write(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        QByteArray text = "start " + QByteArray::number(m_clock.msecsSinceReference()) + "\nrows " +
                          QByteArray::number(m_rows < 0 ? -1.0 : double(m_rows) / 1e6, 'f', 3) + '\n';
        for (const Tick &tick : m_ticks)
            text += QByteArray::number(double(tick.at) / 1e6, 'f', 3) + ' ' +
                    QByteArray::number(double(tick.late) / 1e6, 'f', 3) + '\n';
        file.write(text);
    }

private:
    struct Tick {
        qint64 at;
        qint64 late;
    };
    static constexpr int period = 5;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_rows = -1;
    std::vector<Tick> m_ticks;
};

// The page's download list: the first row it shows is noted. The list exists once the page is
// loaded; it is looked for until then.
void followJobs(QObject *root, LoopWatch &watch)
{
    auto *look = new QTimer(root);
    const auto attach = [root, look, &watch] {
        auto *jobs = qobject_cast<QAbstractItemModel *>(root->property("jobs").value<QObject *>());
        if (!jobs)
            return;
        look->stop();
        if (jobs->rowCount() > 0)
            watch.rowsArrived();
        QObject::connect(jobs, &QAbstractItemModel::rowsInserted, jobs, [&watch] { watch.rowsArrived(); });
    };
    QObject::connect(look, &QTimer::timeout, root, attach);
    look->start(20);
    attach();
}

} // namespace

int main(int argc, char *argv[])
{
    const QStringList arguments = quarlo::host::launchArguments(argc, argv);
    if (quarlo::LinkChannel::forwardToRunningInstance(arguments))
        return 0;
    int qtArgumentCount = 1;
    QGuiApplication application(qtArgumentCount, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quarlo_downloader"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    if (!quarlo::chooseTlsBackend())
        return 1;
    LoopWatch watch;
    quarlo::LinkChannel links;
    if (!links.listen())
        return 1;
    links.setStartArguments(arguments);

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral(QUARLO_BENCH_QML_DIR));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setGeometry(10, 10, 1280, 720);
    QQmlEngine::setObjectOwnership(&links, QQmlEngine::CppOwnership);
    view.setInitialProperties({{QStringLiteral("linkChannel"), QVariant::fromValue<QObject *>(&links)}});
    view.setSource(QUrl(QStringLiteral("qrc:/quarlo/host/Main.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    followJobs(view.rootObject(), watch);
    quarlo::host::closeOnTerminationRequest(view);
    view.show();
    const int code = QGuiApplication::exec();
    watch.write(qEnvironmentVariable("QUARLO_BENCH_LATENESS"));
    return code;
}
