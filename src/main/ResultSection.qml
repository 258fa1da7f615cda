import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// "提取结果": the current task's line and progress, its restore, and its files to download.
Panel {
    id: section

    required property HomePageState home

    title: "提取结果"

    PlainLabel {
        objectName: "taskLine"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: HomeTexts.taskLabel(section.home.task)
        color: Theme.amber
        font.bold: true
    }
    IconTextButton {
        objectName: "attemptsButton"
        visible: HomeTexts.hasAttempts(section.home.task)
        iconName: "route"
        text: "查看线路尝试过程"
        onClicked: section.home.showFeedback()
    }
    PlainLabel {
        objectName: "taskStatus"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: HomeTexts.taskStatus(section.home.task, section.home.files.length)
    }
    IconTextButton {
        objectName: "restoreButton"
        iconName: "refresh"
        text: "云端文件失效？恢复当前任务（不重复扣次）"
        enabled: !section.home.busy
        onClicked: section.home.restoreTask()
    }
    Repeater {
        model: section.home.files

        delegate: RowLayout {
            required property var modelData
            required property int index

            Layout.fillWidth: true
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
                    text: HomeTexts.fileTitle(modelData)
                }
                PlainLabel {
                    text: HomeTexts.fileSize(modelData)
                    font.pixelSize: 12
                    color: Theme.muted
                }
            }
            IconButton {
                objectName: "downloadFileButton"
                iconName: "download"
                tip: "立即下载"
                Accessible.name: "立即下载 " + HomeTexts.fileTitle(modelData)
                iconColor: Theme.seed
                enabled: section.home.saveDirectory !== ""
                onClicked: section.home.enqueueFile(index)
            }
        }
    }
    IconTextButton {
        objectName: "downloadAllButton"
        Layout.fillWidth: true
        visible: section.home.files.length > 0
        filled: true
        iconName: "download"
        text: "全部下载 · 同时开始"
        enabled: section.home.saveDirectory !== ""
        onClicked: section.home.enqueueAll()
    }
}
