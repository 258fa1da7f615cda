pragma Singleton

import QtQuick

// The colours of the dark theme, all derived by eye from one seed blue.
QtObject {
    readonly property color seed: "#4C8DFF"
    readonly property color background: "#0E1116"
    readonly property color surface: "#151A21"
    readonly property color field: "#1C222B"
    readonly property color tile: "#1E242E"
    readonly property color outline: "#2A323E"
    readonly property color text: "#E7EBF2"
    readonly property color muted: "#8D96A5"
    readonly property color amber: "#FFC24B"
    readonly property color orange: "#FF9F45"
    readonly property color green: "#5BD69B"
    // The progress dialog's accents: an extraction that succeeded, one that failed, and every
    // other state (the route it is on).
    readonly property color success: "#79DFBB"
    readonly property color failure: "#F4C775"
    readonly property color route: "#C4A2FF"
    readonly property int radius: 16
}
