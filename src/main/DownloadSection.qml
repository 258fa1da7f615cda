import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
import Quarlo

// "下载任务": where files go, and one row for every job of the queue (made while in sight).
Panel {
    id: section

    required property DownloadController downloads
    required property bool busy

    title: "下载任务"

    PlainLabel {
        objectName: "saveDirectoryLine"
        Layout.fillWidth: true
        wrapMode: Text.WrapAnywhere
        text: section.downloads.saveLine
        font.pixelSize: 12
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        IconTextButton {
            objectName: "chooseDirectoryButton"
            iconName: "folder"
            text: "选择保存目录"
            enabled: !section.busy
            onClicked: section.downloads.chooseDirectory()
        }
        // One limit for all downloads together; it applies to the running ones at once.
        PlainLabel {
            text: "限速"
        }
        ComboBox {
            id: rateChoice

            // Bytes per second, beside the texts of the model.
            readonly property var rates: [0, 512 * 1024, 1024 * 1024, 2 * 1024 * 1024, 5 * 1024 * 1024,
                10 * 1024 * 1024, 20 * 1024 * 1024, 50 * 1024 * 1024, 100 * 1024 * 1024]

            objectName: "rateLimitChoice"
            Accessible.name: "限速（全部下载合计）"
            model: ["不限速", "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s", "20 MB/s", "50 MB/s", "100 MB/s"]
            currentIndex: Math.max(0, rates.indexOf(section.downloads.rateLimit))
            onActivated: index => section.downloads.rateLimit = rates[index]

            // The shown choice is the box's own name's value: a text field of its own would be a
            // second, unnamed control for screen readers.
            contentItem: Text {
                leftPadding: 12
                rightPadding: rateChoice.indicator.width
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                text: rateChoice.displayText
                font: rateChoice.font
                color: rateChoice.Material.foreground
                Accessible.ignored: true
            }
        }
        // How many connections each large file takes; it applies to the downloads that start
        // (or go on after a pause) from then on.
        PlainLabel {
            text: "连接数"
        }
        // A spin box, not a list: screen readers are told its number.
        SpinBox {
            id: connectionsChoice

            // The bounds under the names Qt's accessibility layer reads them by.
            readonly property int minimumValue: from
            readonly property int maximumValue: to

            objectName: "connectionsChoice"
            Layout.preferredWidth: 144
            Accessible.name: "连接数（每个大文件）"
            Accessible.description: connectionsHint.text
            from: 1
            to: section.downloads.maxConnections
            value: section.downloads.connections
            onValueModified: section.downloads.connections = value

            ToolTip {
                id: connectionsHint

                visible: connectionsChoice.hovered
                delay: 600
                text: "连接多可加快单个大文件的下载，过多可能使网盘账号被限速；小于 32 MB 的文件只用一个连接"
            }
            // Shown only: the number is the box's own value, and an input field of its own would
            // be a second, unnamed control for screen readers.
            contentItem: Text {
                objectName: "connectionsShown"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: connectionsChoice.displayText
                font: connectionsChoice.font
                color: connectionsChoice.Material.foreground
                Accessible.ignored: true
            }
        }
    }
    // All files together, as the taskbar button shows them on Windows.
    RowLayout {
        Layout.fillWidth: true
        visible: section.downloads.jobs.count > 0
        spacing: 12

        PlainLabel {
            objectName: "downloadSummary"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: section.downloads.jobs.summary
            font.weight: Font.DemiBold
        }
        IconTextButton {
            objectName: "clearFinishedButton"
            iconName: "close"
            text: "清除已完成"
            Accessible.name: "清除已完成和已取消的任务"
            enabled: section.downloads.jobs.finishedCount > 0
            onClicked: section.downloads.jobs.clearFinished()
        }
    }
    ProgressBar {
        objectName: "overallProgress"
        Layout.fillWidth: true
        visible: section.downloads.jobs.count > 0
        value: section.downloads.jobs.overallProgress
        Accessible.name: "总进度"
    }
    PlainLabel {
        visible: section.downloads.jobs.count === 0
        text: "暂无下载任务"
        color: Theme.muted
    }
    BoundedList {
        objectName: "jobList"
        Accessible.name: "下载任务列表"
        Accessible.description: "上下键选择任务，空格暂停或继续，Delete 取消，回车打开所在文件夹"
        spacing: 10
        model: section.downloads.jobs

        Keys.onSpacePressed: {
            const job = currentItem;
            if (!job)
                return;
            if (job.canPause)
                section.downloads.pauseJob(currentIndex);
            else if (job.canResume)
                section.downloads.resumeJob(currentIndex);
        }
        Keys.onDeletePressed: {
            if (currentItem && currentItem.canCancel)
                section.downloads.cancelJob(currentIndex);
        }
        Keys.onReturnPressed: section.downloads.openJobFolder(currentIndex)
        Keys.onEnterPressed: section.downloads.openJobFolder(currentIndex)

        delegate: JobRow {
            width: ListView.view.rowWidth
            downloads: section.downloads
            focus: true
        }
    }
    PlainLabel {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "文件由百度直传本机，应用不设带宽上限，多文件同时开始，无需等待其他文件完成。实际速度取决于百度和网络；请保持应用在前台运行。安卓下载完成后可点“另存到手机”，复制文件需预留足够存储空间。"
        font.pixelSize: 12
        color: Theme.muted
    }
}
