import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// A list inside the page: as high as its rows up to `maximumHeight`, scrolled on its own beyond
// that. Only the rows in sight, and some around them, exist as items (and leave the view to be
// reused), so a share of thousands of files costs the window what a screenful does.
//
// The keyboard meets it as one stop of the Tab order, however many rows it holds: the arrow keys,
// Page Up/Down, Home and End move the current row (ringed, kept in sight), and the user of the
// list gives the row's keys. Rows take `rowWidth`, which leaves the scroll bar its own strip. A
// wheel notch moves about three rows, at the ends of the list the page takes the wheel.
ListView {
    id: list

    property real maximumHeight: 520
    // The rows' width: the scroll bar, when there is one, beside them and not over their buttons.
    readonly property real rowWidth: width - (scrollBar.visible ? scrollBar.width + 6 : 0)
    readonly property real averageRowHeight: count > 0 ? (contentHeight + spacing) / count : 40

    function moveCurrent(rows) {
        if (count === 0)
            return;
        currentIndex = Math.max(0, Math.min(count - 1, currentIndex + rows));
    }

    Layout.fillWidth: true
    Layout.preferredHeight: Math.min(contentHeight, maximumHeight)
    visible: count > 0
    clip: true
    reuseItems: true
    interactive: contentHeight > height
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    activeFocusOnTab: true
    keyNavigationEnabled: true
    highlightMoveDuration: 0
    highlightResizeDuration: 0
    highlight: FocusRing { view: list }

    // A list that has the focus always has a current row (a model reset, say by a filter, leaves
    // none), and never one past its end.
    function keepCurrent() {
        if (count === 0)
            return;
        if (currentIndex < 0 && activeFocus)
            currentIndex = 0;
        else if (currentIndex >= count)
            currentIndex = count - 1;
    }
    onActiveFocusChanged: keepCurrent()
    onCountChanged: keepCurrent()

    Keys.onPressed: event => {
        const page = Math.max(1, Math.floor(height / averageRowHeight) - 1);
        if (event.key === Qt.Key_PageDown)
            moveCurrent(page);
        else if (event.key === Qt.Key_PageUp)
            moveCurrent(-page);
        else if (event.key === Qt.Key_Home)
            moveCurrent(-count);
        else if (event.key === Qt.Key_End)
            moveCurrent(count);
        else
            return;
        event.accepted = true;
    }

    ScrollBar.vertical: ScrollBar {
        id: scrollBar

        policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        // A thumb that can be taken hold of, however long the list.
        minimumSize: Math.min(1, 48 / Math.max(1, list.height))
    }

    // Behind the rows: the wheel over a row that does not take it lands here.
    MouseArea {
        z: -1
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        onWheel: wheel => {
            const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                                                  : wheel.angleDelta.y / 120 * 3 * list.averageRowHeight;
            const top = list.originY;
            const bottom = list.originY + Math.max(0, list.contentHeight - list.height);
            const target = Math.max(top, Math.min(bottom, list.contentY - step));
            if (target === list.contentY) {
                wheel.accepted = false; // at its end: the page scrolls on
                return;
            }
            list.contentY = target;
        }
    }
}
