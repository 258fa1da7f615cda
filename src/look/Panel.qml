import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// One titled section of the screen: a flat rounded card with a thin outline, the title in
// bold, and the children stretched to its width.
Rectangle {
    id: panel

    property string title
    default property alias content: body.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * column.anchors.margins
    radius: Theme.radius
    color: Theme.surface
    border.color: Theme.outline
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        PlainLabel {
            Layout.fillWidth: true
            text: panel.title
            font.pixelSize: 18
            font.bold: true
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
    }
}
