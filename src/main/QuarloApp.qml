import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application shell: dark theme and the single page.
Item {
    id: root
    // Command-line arguments of the launch, without the program path.
    property var entryArguments: []
    // The stream of incoming hand-off links (the host's link channel; a plain QtObject here,
    // subscribe to it by signal name, never by casting to the C++ type).
    property QtObject linkChannel: null

    Material.theme: Material.Dark
    Material.accent: Material.LightBlue
    Material.primary: "#1e88e5"

    HomePage {
        anchors.fill: parent
        entryArguments: root.entryArguments
        linkChannel: root.linkChannel
    }
}
