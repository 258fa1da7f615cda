import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A list inside the page: as high as its rows up to `maximumHeight`, scrolled on its own beyond
// that. Only the rows in sight, and some around them, exist as items (and leave the view to be
// reused), so a share of thousands of files costs the window what a screenful does.
ListView {
    id: list

    property real maximumHeight: 520

    Layout.fillWidth: true
    Layout.preferredHeight: Math.min(contentHeight, maximumHeight)
    visible: count > 0
    clip: true
    reuseItems: true
    interactive: contentHeight > height
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List

    ScrollBar.vertical: ScrollBar {
        policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }
}
