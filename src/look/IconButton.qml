import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarlo

// A round icon-only button whose meaning is in its tooltip.
ToolButton {
    id: control

    property string iconName
    property string tip
    property color iconColor: Material.foreground

    implicitWidth: 40
    implicitHeight: 40

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: control.iconName
            color: control.enabled ? control.iconColor : control.Material.hintTextColor
            size: 20
        }
    }

    // A keyboard user sees where the focus is, and Enter presses the button as Space does.
    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        radius: width / 2
        color: control.down ? Qt.rgba(1, 1, 1, 0.14) : control.hovered ? Qt.rgba(1, 1, 1, 0.07) : "transparent"
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.seed
    }
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    // An icon says nothing to a screen reader: the name is the tooltip unless the user of the
    // button names it more precisely (what it acts on).
    Accessible.role: Accessible.Button
    Accessible.name: tip

    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
