import QtQuick
import Quarlo

// The filled, rounded box behind every text field of the program.
Rectangle {
    property Item control

    implicitWidth: 200
    implicitHeight: 48
    radius: 12
    color: Theme.field
    opacity: control && !control.enabled ? 0.6 : 1
    border.width: control && control.activeFocus ? 2 : 1
    border.color: control && control.activeFocus ? Theme.seed : Theme.outline
}
