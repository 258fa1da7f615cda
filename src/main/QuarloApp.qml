import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarlo

// The application shell: the dark theme and the single page, which the card switch replaces
// by a fresh one. Closing the window first shuts the page's session down (downloads paused,
// telemetry sent, client closed); the window closes when that is over.
Item {
    id: root

    // The program's stream of incoming hand-off links.
    property QtObject linkChannel: null
    property bool sessionClosed: false
    // The current page's download list (a card switch replaces it), for the host.
    readonly property QtObject jobs: pages.item ? pages.item.jobs : null

    // The old page is still inside its state's signal when it asks to go.
    function replacePage() {
        pages.active = false;
        pages.active = true;
    }

    function closeWindow() {
        root.sessionClosed = true;
        if (root.Window.window)
            root.Window.window.close();
    }

    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    Material.background: Theme.background
    Material.foreground: Theme.text

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    Loader {
        id: pages

        anchors.fill: parent
        sourceComponent: HomePage {
            linkChannel: root.linkChannel
            onReplaceRequested: Qt.callLater(root.replacePage)
            onReadyToExit: Qt.callLater(root.closeWindow)
        }
    }

    Connections {
        target: root.Window.window

        function onClosing(close) {
            if (root.sessionClosed || !pages.item)
                return;
            close.accepted = false;
            pages.item.closeForExit();
        }
    }
}
