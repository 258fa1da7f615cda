import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
    IconTextButton {
        objectName: "chooseDirectoryButton"
        iconName: "folder"
        text: "选择保存目录"
        enabled: !section.busy
        onClicked: section.downloads.chooseDirectory()
    }
    PlainLabel {
        visible: section.downloads.jobs.count === 0
        text: "暂无下载任务"
        color: Theme.muted
    }
    BoundedList {
        objectName: "jobList"
        Accessible.name: "下载任务列表"
        spacing: 10
        model: section.downloads.jobs

        delegate: JobRow {
            width: ListView.view.width
            downloads: section.downloads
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
