import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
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
    // A large share: choose files (by a check, or all shown at once), narrowed by name.
    RowLayout {
        objectName: "choiceBar"
        Layout.fillWidth: true
        visible: section.tasks.files.count > 1
        spacing: 12

        CheckBox {
            objectName: "chooseAllBox"
            text: "全选"
            Accessible.name: "全选显示的文件"
            checkState: section.tasks.files.allShownChosen ? Qt.Checked
                        : section.tasks.files.chosenCount > 0 ? Qt.PartiallyChecked : Qt.Unchecked
            enabled: section.tasks.files.shownCount > 0
            // The box says what is chosen; a press chooses all shown files, or none once all are.
            nextCheckState: function () { return checkState === Qt.Checked ? Qt.Unchecked : Qt.Checked; }
            onClicked: section.tasks.files.chooseAllShown(checkState === Qt.Checked)
        }
        TextField {
            id: filterField
            objectName: "fileFilter"
            Layout.fillWidth: true
            placeholderText: "按名称筛选"
            Accessible.name: "按名称筛选文件"
            selectByMouse: true
            text: section.tasks.files.filterText
            leftPadding: 14
            topPadding: 10
            bottomPadding: 10
            background: FieldBackground { control: filterField; implicitHeight: 42 }
            onTextEdited: section.tasks.files.filterText = text
        }
    }
    PlainLabel {
        objectName: "choiceLine"
        visible: section.tasks.files.count > 1
        text: "显示 " + section.tasks.files.shownCount + " / " + section.tasks.files.count +
              " 个文件，已选 " + section.tasks.files.chosenCount + " 个"
        font.pixelSize: 12
        color: Theme.muted
    }
    BoundedList {
        id: fileList
        objectName: "fileList"
        Accessible.name: "文件列表"
        Accessible.description: "上下键选择文件，空格选中或取消，回车立即下载"
        spacing: 10
        model: section.tasks.files

        Keys.onSpacePressed: section.tasks.files.toggleChosen(currentIndex)
        Keys.onReturnPressed: section.downloads.enqueueFile(currentIndex)
        Keys.onEnterPressed: section.downloads.enqueueFile(currentIndex)

        delegate: RowLayout {
            required property string title
            required property string sizeText
            required property bool chosen
            required property int index

            width: ListView.view.rowWidth
            spacing: 8
            // The current row has the focus while the list has it: the page brings it into view.
            focus: true

            CheckBox {
                objectName: "chooseFileBox"
                focusPolicy: Qt.NoFocus
                checked: chosen
                Accessible.name: "选择 " + title
                onClicked: section.tasks.files.setChosen(index, checked)
            }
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
                focusPolicy: Qt.NoFocus
                iconName: "download"
                tip: "立即下载"
                Accessible.name: "立即下载 " + title
                iconColor: Theme.seed
                enabled: section.downloads.canDownload
                onClicked: section.downloads.enqueueFile(index)
            }
        }
    }
    PlainLabel {
        objectName: "noFileShown"
        visible: section.tasks.files.count > 0 && section.tasks.files.shownCount === 0
        text: "没有名称含“" + section.tasks.files.filterText + "”的文件"
        color: Theme.muted
    }
    IconTextButton {
        objectName: "downloadChosenButton"
        Layout.fillWidth: true
        visible: section.tasks.files.count > 1
        iconName: "download"
        text: "下载所选 · " + section.tasks.files.chosenCount + " 个文件"
        enabled: section.downloads.canDownload && section.tasks.files.chosenCount > 0
        onClicked: section.downloads.enqueueChosen()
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
