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
        visible: screen.home.cardPanel.loggedIn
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
            BusyIndicator {
                objectName: "switchingIndicator"
                visible: screen.home.switching
                running: visible
                implicitWidth: 28
                implicitHeight: 28
            }
            IconTextButton {
                objectName: "switchCardButton"
                text: "更换卡密"
                enabled: !screen.home.actions.busy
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

        // Behind the page's controls: a wheel notch moves the page 100 pixels (three lines of
        // text and a little more, as on Windows), a touchpad as far as the fingers went.
        MouseArea {
            z: -1
            width: scroller.contentWidth
            height: scroller.contentHeight
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 120 * 100;
                scroller.contentY = Math.max(0, Math.min(scroller.contentHeight - scroller.height,
                                                         scroller.contentY - step));
            }
        }

        ColumnLayout {
            id: column

            width: Math.min(860, scroller.width) - 2 * 22
            x: (scroller.width - width) / 2
            y: screen.home.cardPanel.loggedIn ? 22 : Math.max(22, (scroller.height - implicitHeight) / 2)
            spacing: 18

            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "卡密授权 · 百度直连 · 原生下载"
                color: Theme.muted
            }
            CardAccess {
                id: cardAccess
                objectName: "cardAccess"
                visible: !screen.home.cardPanel.loggedIn
                Layout.fillWidth: true
                Layout.maximumWidth: 500
                Layout.alignment: Qt.AlignHCenter
                busy: screen.home.actions.busy
                canSubmit: screen.home.cardPanel.canSubmit
                text: screen.home.cardPanel.cardInput
                onEdited: text => screen.home.cardPanel.cardInput = text
                onSubmit: screen.home.cardPanel.login()
            }
            CardSection {
                visible: screen.home.cardPanel.loggedIn
                panel: screen.home.cardPanel
                busy: screen.home.actions.busy
            }
            ShareSection {
                id: shareSection
                visible: screen.home.cardPanel.loggedIn
                share: screen.home.share
                tasks: screen.home.tasks
                busy: screen.home.actions.busy
            }
            ResultSection {
                visible: screen.home.cardPanel.loggedIn && screen.home.tasks.hasTask
                tasks: screen.home.tasks
                downloads: screen.home.downloads
                busy: screen.home.actions.busy
            }
            DownloadSection {
                visible: screen.home.cardPanel.loggedIn
                downloads: screen.home.downloads
                busy: screen.home.actions.busy
            }
        }
    }

    // The notice, at the window's bottom edge whatever part of the page is in view: what an
    // action reports is seen where the user is. A failure or refusal in orange, news that went
    // as asked in green.
    footer: Rectangle {
        id: noticeBar

        readonly property bool good: screen.home.actions.noticeIsGood
        readonly property color accent: good ? Theme.green : Theme.orange

        visible: screen.home.actions.notice !== ""
        implicitHeight: noticeRow.implicitHeight + 20
        color: Qt.tint(Theme.surface, Qt.rgba(accent.r, accent.g, accent.b, 0.14))
        Accessible.role: Accessible.AlertMessage
        Accessible.name: screen.home.actions.notice

        Rectangle {
            width: parent.width
            height: 2
            color: noticeBar.accent
        }
        RowLayout {
            id: noticeRow

            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 8
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 12

            Icon {
                name: noticeBar.good ? "check_circle" : "error"
                color: noticeBar.accent
                size: 20
            }
            PlainLabel {
                objectName: "notice"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: screen.home.actions.notice
                color: noticeBar.accent
            }
            IconButton {
                objectName: "dismissNoticeButton"
                iconName: "close"
                tip: "关闭提示"
                onClicked: screen.home.actions.dismissNotice()
            }
        }
    }

    FolderDialog {
        id: folderPicker
        // The page may be built before it is in a window; the picker must know its window.
        parentWindow: screen.Window.window
        // It opens where the files go now (a folder not made yet shows its nearest parent).
        currentFolder: screen.home.downloads.saveDirectoryUrl
        onAccepted: screen.home.downloads.directoryChosen(selectedFolder)
        onRejected: screen.home.downloads.directoryChoiceCancelled()
    }

    ExtractionFeedback {
        id: feedback
        objectName: "extractionFeedback"
        viewModel: screen.home.tasks.feedback
        onClosed: {
            if (screen.home.tasks.feedbackOpen)
                screen.home.tasks.feedbackClosed();
        }
    }

    HistoryDialog {
        id: historyDialog
        objectName: "historyDialog"
        rows: screen.home.cardPanel.historyRows
        emptyText: screen.home.cardPanel.emptyHistoryText
        onClosed: screen.home.cardPanel.closeHistory()
        onOpenRequested: row => screen.home.cardPanel.openPastTask(row)
    }

    Connections {
        target: screen.home.downloads

        function onDirectoryPickerRequested() {
            folderPicker.open();
            // A picker that cannot be shown (no system dialog and no stand-in) never answers:
            // count that as a cancel, or the action would wait for ever.
            if (!folderPicker.visible)
                screen.home.downloads.directoryChoiceCancelled();
        }
    }
    Connections {
        target: screen.home.tasks

        function onFeedbackOpenChanged() {
            screen.showFlag(feedback, screen.home.tasks.feedbackOpen);
        }
    }
    Connections {
        target: screen.home.cardPanel

        function onHistoryChanged() {
            screen.showFlag(historyDialog, screen.home.cardPanel.historyOpen);
        }
    }

    // Where typing goes at first: the card field, and once a card is logged in the share box.
    function focusFirstField() {
        if (screen.home.cardPanel.loggedIn)
            shareSection.focusLink();
        else
            cardAccess.focusField();
    }

    // The page scrolls the control that took the focus into view (a list's current row, for a
    // list), with a little room around it.
    function reveal(item) {
        let inside = item;
        while (inside && inside !== column)
            inside = inside.parent;
        if (!inside)
            return;
        const top = item.mapToItem(scroller.contentItem, 0, 0).y;
        const margin = 24;
        const view = scroller.height;
        if (top - margin < scroller.contentY)
            scroller.contentY = Math.max(0, top - margin);
        else if (top + item.height + margin > scroller.contentY + view)
            scroller.contentY = Math.max(0, Math.min(scroller.contentHeight - view, top + item.height + margin - view));
    }

    Connections {
        target: screen.Window.window

        function onActiveFocusItemChanged() {
            const item = screen.Window.window.activeFocusItem;
            if (item)
                screen.reveal(item);
        }
    }
    Connections {
        target: screen.home.cardPanel

        function onCardChanged() {
            Qt.callLater(screen.focusFirstField);
        }
    }

    function showFlag(popup, open) {
        if (open)
            popup.open();
        else
            popup.close();
    }

    Component.onCompleted: {
        Qt.callLater(focusFirstField);
        showFlag(feedback, home.tasks.feedbackOpen);
        showFlag(historyDialog, home.cardPanel.historyOpen);
    }
}
