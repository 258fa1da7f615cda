import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarlo

// A button with an icon before its label: a text button, or with `filled` a full-height
// rounded button with a bold label in the theme's seed colour.
Button {
    id: control

    property string iconName
    property bool filled: false
    // The label's colour on a filled button, for fills too light for white.
    property color filledLabelColor: "white"
    readonly property color labelColor: !enabled ? Material.hintTextColor
                                                 : filled ? filledLabelColor : Material.accentColor

    flat: !filled
    font.bold: filled
    implicitHeight: filled ? 48 : 40
    topInset: filled ? 0 : 2
    bottomInset: filled ? 0 : 2
    leftPadding: filled ? 20 : 12
    rightPadding: filled ? 20 : 12

    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconName !== ""
                name: control.iconName
                color: control.labelColor
                size: 18
            }
            PlainLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                color: control.labelColor
            }
        }
    }

    background: Rectangle {
        radius: control.filled ? 12 : 8
        // A keyboard user sees where the focus is.
        border.width: control.visualFocus ? 2 : 0
        border.color: control.filled ? "white" : control.Material.accentColor
        color: {
            if (!control.filled)
                return control.down ? Qt.rgba(1, 1, 1, 0.10) : control.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent";
            if (!control.enabled)
                return Qt.rgba(1, 1, 1, 0.08);
            return control.down ? Qt.darker(control.Material.accentColor, 1.2)
                                : control.hovered ? Qt.lighter(control.Material.accentColor, 1.08)
                                                  : control.Material.accentColor;
        }
    }
}
