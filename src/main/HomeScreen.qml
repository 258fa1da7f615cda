import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Quarlo

// The single screen, drawn from a home state: while no card is logged in only the login panel,
// centred; afterwards the card, the share input, the current task and the downloads, from the
// top. The dialogs follow the state's flags.
Page {
    id: screen

    required property HomePageState home

    background: Rectangle {
        color: Theme.background
    }

    header: ToolBar {
        visible: screen.home.loggedIn
        Material.background: Theme.surface
        Material.elevation: 0

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 12

            PlainLabel {
                Layout.fillWidth: true
                text: "下载工作台"
                font.pixelSize: 20
                font.bold: true
            }
            IconTextButton {
                objectName: "switchCardButton"
                text: "更换卡密"
                enabled: !screen.home.busy
                onClicked: screen.home.switchCard()
            }
        }
    }

    Flickable {
        id: scroller

        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * 22
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column

            width: Math.min(860, scroller.width) - 2 * 22
            x: (scroller.width - width) / 2
            y: screen.home.loggedIn ? 22 : Math.max(22, (scroller.height - implicitHeight) / 2)
            spacing: 18

            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "卡密授权 · 百度直连 · 原生下载"
                color: Theme.muted
            }
            CardAccess {
                objectName: "cardAccess"
                visible: !screen.home.loggedIn
                Layout.fillWidth: true
                Layout.maximumWidth: 500
                Layout.alignment: Qt.AlignHCenter
                busy: screen.home.busy
                text: screen.home.cardInput
                onEdited: text => screen.home.cardInput = text
                onSubmit: screen.home.login()
            }
            CardSection {
                visible: screen.home.loggedIn
                home: screen.home
            }
            ShareSection {
                visible: screen.home.loggedIn
                home: screen.home
            }
            ResultSection {
                visible: screen.home.loggedIn && screen.home.hasTask
                home: screen.home
            }
            DownloadSection {
                visible: screen.home.loggedIn
                home: screen.home
            }
            PlainLabel {
                objectName: "notice"
                Layout.fillWidth: true
                horizontalAlignment: screen.home.loggedIn ? Text.AlignLeft : Text.AlignHCenter
                visible: text !== ""
                wrapMode: Text.Wrap
                text: screen.home.notice
                color: Theme.orange
            }
        }
    }

    FolderDialog {
        id: folderPicker
        // The page may be built before it is in a window; the picker must know its window.
        parentWindow: screen.Window.window
        onAccepted: screen.home.directoryChosen(selectedFolder)
        onRejected: screen.home.directoryChoiceCancelled()
    }

    ExtractionFeedback {
        id: feedback
        objectName: "extractionFeedback"
        task: screen.home.feedbackTask
        onClosed: {
            if (screen.home.feedbackOpen)
                screen.home.feedbackClosed();
        }
    }

    HistoryDialog {
        id: historyDialog
        objectName: "historyDialog"
        items: screen.home.historyItems
        onClosed: screen.home.closeHistory()
    }

    Connections {
        target: screen.home

        function onDirectoryPickerRequested() {
            folderPicker.open();
            // A picker that cannot be shown (no system dialog and no stand-in) never answers:
            // count that as a cancel, or the action would wait for ever.
            if (!folderPicker.visible)
                screen.home.directoryChoiceCancelled();
        }
        function onFeedbackOpenChanged() {
            screen.showFlag(feedback, screen.home.feedbackOpen);
        }
        function onHistoryChanged() {
            screen.showFlag(historyDialog, screen.home.historyOpen);
        }
    }

    function showFlag(popup, open) {
        if (open)
            popup.open();
        else
            popup.close();
    }

    Component.onCompleted: {
        showFlag(feedback, home.feedbackOpen);
        showFlag(historyDialog, home.historyOpen);
    }
}
