import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// One download: name and its buttons, progress, status line and the last error.
ColumnLayout {
    id: row

    required property DownloadController downloads
    required property int index
    required property string name
    required property string statusLine
    required property real progress
    required property bool indeterminate
    required property var error
    required property bool canPause
    required property bool canResume
    required property bool canCancel
    required property bool done

    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        // As high with its buttons as without them.
        Layout.minimumHeight: 40
        spacing: 0

        PlainLabel {
            Layout.fillWidth: true
            text: row.name
            elide: Text.ElideMiddle
            font.weight: Font.DemiBold
        }
        // Each button has a place of its own, empty while the button does not apply: a click meant
        // for 取消 that comes as the file finishes lands on nothing, never on the folder.
        Item {
            implicitWidth: 40
            implicitHeight: 40

            IconButton {
                anchors.fill: parent
                focusPolicy: Qt.NoFocus
                visible: row.canPause
                iconName: "pause"
                tip: "暂停"
                Accessible.name: "暂停 " + row.name
                onClicked: row.downloads.pauseJob(row.index)
            }
            IconButton {
                anchors.fill: parent
                focusPolicy: Qt.NoFocus
                visible: row.canResume
                iconName: "play_arrow"
                tip: "继续"
                Accessible.name: "继续 " + row.name
                onClicked: row.downloads.resumeJob(row.index)
            }
        }
        Item {
            implicitWidth: 40
            implicitHeight: 40

            IconButton {
                anchors.fill: parent
                focusPolicy: Qt.NoFocus
                visible: row.canCancel
                iconName: "close"
                tip: "取消"
                Accessible.name: "取消 " + row.name
                onClicked: row.downloads.cancelJob(row.index)
            }
        }
        Item {
            implicitWidth: 40
            implicitHeight: 40

            IconButton {
                anchors.fill: parent
                focusPolicy: Qt.NoFocus
                visible: row.done
                iconName: "folder"
                tip: "打开所在文件夹"
                Accessible.name: "打开所在文件夹 " + row.name
                onClicked: row.downloads.openJobFolder(row.index)
            }
        }
    }
    ProgressBar {
        Layout.fillWidth: true
        indeterminate: row.indeterminate
        value: row.progress
    }
    PlainLabel {
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: row.statusLine
        font.pixelSize: 12
        color: Theme.muted
    }
    PlainLabel {
        Layout.fillWidth: true
        visible: row.error !== undefined && row.error !== null
        wrapMode: Text.Wrap
        text: row.error !== undefined && row.error !== null ? row.error : ""
        color: Theme.orange
        font.pixelSize: 12
    }
}
