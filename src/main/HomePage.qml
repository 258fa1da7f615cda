import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Page {
    property var entryArguments: []
    property QtObject linkChannel: null

    Label {
        anchors.centerIn: parent
        text: "卡密授权 · 百度直连 · 原生下载"
        opacity: 0.7
    }
}
