import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application shell: dark theme and the single page.
Item {
    id: root
    // Command-line arguments of the launch, without the program path.
    property var entryArguments: []

    Material.theme: Material.Dark
    Material.accent: Material.LightBlue
    Material.primary: "#1e88e5"

    HomePage {
        anchors.fill: parent
        entryArguments: root.entryArguments
    }
}
