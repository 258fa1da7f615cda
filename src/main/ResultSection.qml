import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// "提取结果": the current task's line and progress, its restore, and its files to download.
Panel {
    id: section

    required property TaskTracker tasks
    required property DownloadController downloads
    required property bool busy

    title: "提取结果"

    PlainLabel {
        objectName: "taskLine"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.tasks.lineLabel
        color: Theme.amber
        font.bold: true
    }
    IconTextButton {
        objectName: "attemptsButton"
        visible: section.tasks.hasAttempts
        iconName: "route"
        text: "查看线路尝试过程"
        onClicked: section.tasks.showFeedback()
    }
    PlainLabel {
        objectName: "taskStatus"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.tasks.statusLine
    }
    IconTextButton {
        objectName: "restoreButton"
        iconName: "refresh"
        text: "云端文件失效？恢复当前任务（不重复扣次）"
        enabled: !section.busy
        onClicked: section.tasks.restoreTask()
    }
    BoundedList {
        objectName: "fileList"
        Accessible.name: "文件列表"
        spacing: 10
        model: section.tasks.files

        delegate: RowLayout {
            required property string title
            required property string sizeText
            required property int index

            width: ListView.view.width
            spacing: 12

            Icon {
                name: "file"
                color: Theme.muted
                size: 22
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                PlainLabel {
                    Layout.fillWidth: true
                    elide: Text.ElideMiddle
                    text: title
                }
                PlainLabel {
                    text: sizeText
                    font.pixelSize: 12
                    color: Theme.muted
                }
            }
            IconButton {
                objectName: "downloadFileButton"
                iconName: "download"
                tip: "立即下载"
                Accessible.name: "立即下载 " + title
                iconColor: Theme.seed
                enabled: section.downloads.canDownload
                onClicked: section.downloads.enqueueFile(index)
            }
        }
    }
    IconTextButton {
        objectName: "downloadAllButton"
        Layout.fillWidth: true
        visible: section.tasks.files.count > 0
        filled: true
        iconName: "download"
        text: "全部下载 · 同时开始"
        enabled: section.downloads.canDownload
        onClicked: section.downloads.enqueueAll()
    }
}
