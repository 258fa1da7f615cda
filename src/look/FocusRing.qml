import QtQuick
import Quarlo

// The ring around a list's current row while the list has the keyboard focus (a list's
// highlight): the view it rings is `view`.
Rectangle {
    required property Item view

    z: 2
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: Theme.seed
    visible: view.activeFocus
}
