import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quarlo

// The card's past extractions. A row that names its task opens it; the dialog closes by its
// button, Escape or a click outside.
Dialog {
    id: dialog

    // {title, subtitle, tid} of each past extraction.
    property var rows: []
    property string emptyText

    // A row was chosen: its task is to be opened (rows without a task id do nothing).
    signal openRequested(int row)

    function openRow(row) {
        if (row >= 0 && row < rows.length && rows[row].tid !== "")
            openRequested(row);
    }

    anchors.centerIn: parent
    // Popups take no theme from the page they are declared in.
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.text
    modal: true
    focus: true
    margins: 16
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // A Dialog, not a Popup: its node on the accessibility tree has the dialog role and is named
    // by its title (attached Accessible properties reach no node on a popup, which is no item).
    // The title row is drawn in the content, so the dialog's own header is not used.
    title: "历史提取记录"
    header: null

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.6)
    }

    background: Rectangle {
        radius: Theme.radius
        color: Theme.surface
        border.color: Theme.outline
    }

    contentItem: ColumnLayout {
        spacing: 12

        RowLayout {
            Layout.fillWidth: true

            PlainLabel {
                Layout.fillWidth: true
                text: "历史提取记录"
                font.pixelSize: 18
                font.bold: true
            }
            IconButton {
                objectName: "historyCloseButton"
                iconName: "close"
                Accessible.name: "关闭"
                onClicked: dialog.close()
            }
        }
        Item {
            // The list's box, smaller only when the window is.
            implicitWidth: Math.min(540, dialog.parent ? dialog.parent.width - 2 * (dialog.margins + dialog.padding) : 540)
            implicitHeight: Math.min(360, dialog.parent ? dialog.parent.height - 2 * (dialog.margins + dialog.padding) - 64 : 360)

            ListView {
                id: list

                anchors.fill: parent
                clip: true
                spacing: 4
                model: dialog.rows
                ScrollBar.vertical: ScrollBar {}
                // The rows are one stop of the Tab order: the arrow keys choose, Enter opens.
                focus: true
                activeFocusOnTab: true
                keyNavigationEnabled: true
                highlightMoveDuration: 0
                highlight: FocusRing { view: list }
                Keys.onReturnPressed: dialog.openRow(currentIndex)
                Keys.onEnterPressed: dialog.openRow(currentIndex)

                // A row that names its task opens it: its files are listed and queued, the .part
                // files it left go on where they stopped, and nothing is extracted or charged.
                delegate: Rectangle {
                    id: row

                    required property var modelData
                    required property int index
                    readonly property bool openable: modelData.tid !== ""

                    width: list.width
                    implicitHeight: texts.implicitHeight + 16
                    radius: 10
                    color: tap.hovered && openable ? Qt.rgba(1, 1, 1, 0.05) : "transparent"
                    Accessible.role: openable ? Accessible.Button : Accessible.ListItem
                    Accessible.name: modelData.title
                    Accessible.description: openable ? "打开此任务，继续下载" : ""
                    Accessible.onPressAction: dialog.openRow(index)

                    Column {
                        id: texts

                        x: 8
                        y: 8
                        width: parent.width - 16
                        spacing: 4

                        PlainLabel {
                            width: parent.width
                            wrapMode: Text.WrapAnywhere
                            text: row.modelData.title
                        }
                        PlainLabel {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: row.modelData.subtitle
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                        PlainLabel {
                            visible: row.openable
                            text: "打开此任务，继续下载"
                            font.pixelSize: 12
                            color: Theme.seed
                        }
                    }
                    HoverHandler {
                        id: tap
                        enabled: row.openable
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler {
                        enabled: row.openable
                        onTapped: dialog.openRow(row.index)
                    }
                }
            }
            PlainLabel {
                objectName: "historyEmpty"
                anchors.centerIn: parent
                visible: dialog.rows.length === 0
                text: dialog.emptyText
                color: Theme.muted
            }
        }
    }
}
