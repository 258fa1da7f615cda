import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarlo

// The application shell: the dark theme and the single page, which the card switch replaces
// by a fresh one.
Item {
    id: root

    // Command-line arguments of the launch, without the program path.
    property var entryArguments: []
    // The stream of incoming hand-off links (the host's link channel; a plain QtObject here,
    // subscribe to it by signal name, never by casting to the C++ type).
    property QtObject linkChannel: null

    // The old page is still inside its state's signal when it asks to go.
    function replacePage() {
        pages.active = false;
        pages.active = true;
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
            entryArguments: root.entryArguments
            linkChannel: root.linkChannel
            onReplaceRequested: Qt.callLater(root.replacePage)
        }
    }
}
