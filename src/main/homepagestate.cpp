#include "homepagestate.h"

#include "api/netdiskapi.h"
#include "download/downloadqueue.h"
#include "ecmascript.h"
#include "errors.h"
#include "handoff/linksubscription.h"
#include "joblistmodel.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

using namespace quarlo;

namespace {

QString documentsFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        throw FileFailure(QStringLiteral("系统未提供文档目录"));
    return folder;
}

} // namespace

HomePageState::HomePageState(QObject *parent) : HomePageState(Environment{}, parent) {}

HomePageState::HomePageState(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)), m_jobModel(new JobListModel(this))
{
    if (!m_environment.documentsFolder)
        m_environment.documentsFolder = documentsFolder;
    if (!m_environment.openFolder) {
        m_environment.openFolder = [](const QString &folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        };
    }
    if (!m_environment.makeQueue) {
        m_environment.makeQueue = [network = m_environment.network](NetdiskApi &api,
                                                                    std::function<void()> onChange) {
            return std::make_unique<DownloadQueue>(
                [&api](const QString &tid, const QString &fid) { return api.resolve(tid, fid); },
                std::move(onChange), [&api](const QJsonObject &record) { api.reportDownload(record); },
                network);
        };
    }
}

HomePageState::~HomePageState()
{
    dispose();
}

void HomePageState::start()
{
    if (m_started)
        return;
    m_started = true;
    m_mounted = true;

    // The service client and the queue outlive this state until their shutdown chain has run:
    // attempts and telemetry batches may still be winding down when the page goes away.
    m_api =
        std::shared_ptr<NetdiskApi>(new NetdiskApi(m_environment.network.serviceRoot, m_environment.network),
                                    [](NetdiskApi *api) { api->deleteLater(); });
    QPointer<HomePageState> self(this);
    std::unique_ptr<DownloadQueue> queue = m_environment.makeQueue(*m_api, [self] {
        if (self && self->mounted())
            self->redraw();
    });
    m_queue = std::shared_ptr<DownloadQueue>(std::move(queue));
    m_jobModel->setQueue(m_queue.get());
    subscribeToLinks();
    lookUpSaveDirectory();
}

void HomePageState::lookUpSaveDirectory()
{
    // Answered on the event loop, after the first build, as an asynchronous platform lookup.
    QTimer::singleShot(0, this, [this] {
        if (!mounted())
            return;
        try {
            const QString documents = m_environment.documentsFolder();
            m_saveDirectory = documents + QDir::separator() + QStringLiteral("Quarlo下载");
            Q_EMIT saveDirectoryChanged();
            consumeHandoff();
        } catch (...) {
            // The notice goes with the next action; the save line keeps asking for a folder.
            m_saveDirectoryUnavailable = true;
            Q_EMIT saveDirectoryChanged();
            setNotice(QStringLiteral("无法获取保存目录：") + currentErrorText());
        }
    });
}

void HomePageState::setLinkChannel(QObject *channel)
{
    if (m_linkChannel == channel)
        return;
    delete m_linkSubscription;
    m_linkChannel = channel;
    Q_EMIT linkChannelChanged();
    if (m_mounted)
        subscribeToLinks();
}

void HomePageState::subscribeToLinks()
{
    if (!m_linkChannel)
        return;
    // Links that arrived before this page existed, the start link among them, follow from the
    // event loop.
    m_linkSubscription = new LinkSubscription(
        m_linkChannel, [this](const QUrl &link) { receiveLink(link); },
        [this] {
            if (mounted())
                setNotice(QStringLiteral("无法接收网页任务，请重试"));
        },
        this);
}

void HomePageState::receiveLink(const QUrl &link)
{
    try {
        m_pendingHandoff = DownloadHandoff::parse(link);
    } catch (...) {
        if (mounted())
            setNotice(currentErrorText());
        return;
    }
    if (!mounted())
        return;
    setNotice(m_card ? QStringLiteral("已接收网页下载任务")
                     : QStringLiteral("请登录网页所用的同一卡密，随后自动开始下载"));
    consumeHandoff();
}

// --- the action convention ------------------------------------------------------------------

QCoro::Task<> HomePageState::action(std::function<QCoro::Task<>()> body)
{
    if (m_busy)
        co_return;
    QPointer<HomePageState> self(this);
    setBusy(true);
    setNotice(QString());
    try {
        co_await body();
    } catch (...) {
        if (self && self->mounted())
            setNotice(currentErrorText());
    }
    if (!self || !self->mounted())
        co_return;
    setBusy(false);
    consumeHandoff();
}

void HomePageState::login()
{
    runLogin();
}

QCoro::Task<> HomePageState::runLogin()
{
    return action([this] { return loginBody(); });
}

QCoro::Task<> HomePageState::loginBody()
{
    if (trimEcmaSpace(m_cardInput).isEmpty())
        throw ApiFailure(QStringLiteral("请输入卡密"));
    const QString code = normalizedCardCode(m_cardInput);
    QPointer<HomePageState> self(this);
    const QJsonObject answer = co_await m_api->login(code);
    if (!self || !mounted())
        co_return;
    const QJsonValue card = answer.value(QStringLiteral("card"));
    if (!card.isObject())
        throw ApiFailure(QStringLiteral("服务响应格式无效"));
    m_cardCode = code;
    setCard(card.toObject());
    setCardInput(QString());

    // The card's latest task comes back as it was left: its dialog, polling or file list.
    const QJsonObject latest = co_await m_api->call(QStringLiteral("extract/latest"));
    if (!self || !mounted())
        co_return;
    const QJsonValue task = latest.value(QStringLiteral("task"));
    if (task.isObject())
        co_await applyTask(task.toObject());
}

// --- disposal and the card switch -----------------------------------------------------------

void HomePageState::dispose()
{
    if (!m_mounted)
        return;
    m_mounted = false;
    stopPolling();
    delete m_linkSubscription;
    // Whatever waits for the screen gives up now; its continuation finds the state unmounted.
    m_historyClosed.complete();
    if (m_directoryAnswered)
        m_directoryAnswered->complete();
    if (!m_shutdownStarted) {
        m_shutdownStarted = true;
        shutdownChain(m_queue, m_api, m_shutdownDone);
    }
    m_jobModel->setQueue(nullptr);
}

QCoro::Task<> HomePageState::shutdownChain(std::shared_ptr<DownloadQueue> queue,
                                           std::shared_ptr<NetdiskApi> api, Completion done)
{
    // Order matters: the queue's last runs report telemetry, which must be sent before the
    // client that sends it is closed.
    try {
        if (queue)
            co_await queue->close();
        if (api) {
            co_await api->flushReports();
            api->close();
        }
    } catch (...) {
        // Nobody is left to tell: the page is gone.
    }
    done.complete();
}

QCoro::Task<> HomePageState::shutdownFinished()
{
    co_await m_shutdownDone.wait();
}

void HomePageState::switchCard()
{
    runSwitchCard();
}

QCoro::Task<> HomePageState::runSwitchCard()
{
    if (m_busy || !mounted() || m_shutdownStarted)
        co_return;
    QPointer<HomePageState> self(this);
    m_shutdownStarted = true;
    co_await shutdownChain(m_queue, m_api, m_shutdownDone);
    if (self && self->mounted())
        Q_EMIT replaceRequested();
}

// --- the save folder --------------------------------------------------------------------------

void HomePageState::chooseDirectory()
{
    runChooseDirectory();
}

QCoro::Task<> HomePageState::runChooseDirectory()
{
    return action([this] { return chooseDirectoryBody(); });
}

QCoro::Task<> HomePageState::chooseDirectoryBody()
{
    QPointer<HomePageState> self(this);
    m_chosenDirectory.reset();
    m_directoryAnswered.emplace();
    const Completion answered = *m_directoryAnswered;
    Q_EMIT directoryPickerRequested();
    co_await answered.wait();
    if (!self || !mounted())
        co_return;
    m_directoryAnswered.reset();
    if (m_chosenDirectory && m_chosenDirectory->isLocalFile()) {
        m_saveDirectory = QDir::toNativeSeparators(m_chosenDirectory->toLocalFile());
        Q_EMIT saveDirectoryChanged();
    }
}

void HomePageState::directoryChosen(const QUrl &folder)
{
    if (!m_directoryAnswered)
        return;
    m_chosenDirectory = folder;
    m_directoryAnswered->complete();
}

void HomePageState::directoryChoiceCancelled()
{
    if (m_directoryAnswered)
        m_directoryAnswered->complete();
}

// --- history ----------------------------------------------------------------------------------

void HomePageState::history()
{
    runHistory();
}

QCoro::Task<> HomePageState::runHistory()
{
    return action([this] { return historyBody(); });
}

QCoro::Task<> HomePageState::historyBody()
{
    QPointer<HomePageState> self(this);
    const QJsonObject answer = co_await m_api->call(QStringLiteral("extract/history"));
    if (!self || !mounted())
        co_return;
    m_historyItems = answer.value(QStringLiteral("items")).toArray();
    m_historyClosed = Completion();
    const Completion closed = m_historyClosed;
    m_historyOpen = true;
    Q_EMIT historyChanged();
    co_await closed.wait();
    if (!self || !mounted())
        co_return;
    m_historyOpen = false;
    m_historyItems = QJsonArray();
    Q_EMIT historyChanged();
}

void HomePageState::closeHistory()
{
    m_historyClosed.complete();
}

// --- jobs -------------------------------------------------------------------------------------

void HomePageState::pauseJob(int row)
{
    if (DownloadJob *job = m_jobModel->jobAt(row))
        m_queue->pause(*job);
}

void HomePageState::resumeJob(int row)
{
    if (DownloadJob *job = m_jobModel->jobAt(row))
        m_queue->resume(*job);
}

void HomePageState::cancelJob(int row)
{
    if (DownloadJob *job = m_jobModel->jobAt(row))
        m_queue->cancel(*job);
}

void HomePageState::openJobFolder(int row)
{
    const DownloadJob *job = m_jobModel->jobAt(row);
    if (!job || job->state != DownloadState::done)
        return;
    const QString folder = QDir::toNativeSeparators(QFileInfo(job->targetFile).absolutePath());
    if (!m_environment.openFolder(folder))
        setNotice(QStringLiteral("无法打开文件夹，请手动前往：") + folder);
}

// --- fields -----------------------------------------------------------------------------------

void HomePageState::setCardInput(const QString &text)
{
    if (m_cardInput == text)
        return;
    m_cardInput = text;
    Q_EMIT cardInputChanged();
}

void HomePageState::setLinkInput(const QString &text)
{
    if (m_linkInput == text)
        return;
    m_linkInput = text;
    Q_EMIT linkInputChanged();
}

void HomePageState::setCodeInput(const QString &text)
{
    if (m_codeInput == text)
        return;
    m_codeInput = text;
    Q_EMIT codeInputChanged();
}

void HomePageState::setNotice(const QString &text)
{
    if (m_notice == text)
        return;
    m_notice = text;
    Q_EMIT noticeChanged();
}

void HomePageState::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void HomePageState::setFiles(QJsonArray files)
{
    m_files = std::move(files);
    Q_EMIT filesChanged();
}

void HomePageState::setCard(QJsonObject card)
{
    m_card = std::move(card);
    Q_EMIT cardChanged();
}

void HomePageState::setFeedbackOpen(bool open)
{
    if (m_feedbackOpen == open)
        return;
    m_feedbackOpen = open;
    Q_EMIT feedbackOpenChanged();
}

void HomePageState::redraw()
{
    m_jobModel->refresh();
}
