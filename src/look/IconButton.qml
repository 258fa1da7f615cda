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

    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
