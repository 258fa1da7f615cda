import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quarlo

// The card's past extractions, read-only. It closes by its button, Escape or a click outside.
Dialog {
    id: dialog

    // {title, subtitle} of each past extraction.
    property var rows: []
    property string emptyText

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

                delegate: Column {
                    required property var modelData

                    width: list.width
                    topPadding: 8
                    bottomPadding: 8
                    spacing: 4

                    PlainLabel {
                        width: parent.width
                        wrapMode: Text.WrapAnywhere
                        text: modelData.title
                    }
                    PlainLabel {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: modelData.subtitle
                        font.pixelSize: 12
                        color: Theme.muted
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
