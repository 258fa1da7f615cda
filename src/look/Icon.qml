import QtQuick
import "icons.js" as Icons

// A Material icon painted from its path data, so the program ships no image files and needs
// no image format plugin.
Canvas {
    id: icon

    property string name
    property color color: "white"
    property real size: 20

    implicitWidth: size
    implicitHeight: size

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const context = getContext("2d");
        context.reset();
        const path = Icons.paths[icon.name];
        if (path === undefined)
            return;
        context.scale(width / 24, height / 24);
        context.fillStyle = icon.color;
        context.path = path;
        context.fill();
    }
}
