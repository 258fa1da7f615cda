import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quarlo

// "我的卡密": the logged-in card, its remaining uses and expiry, and the way to its history.
Panel {
    id: section

    required property CardPanelState panel
    required property bool busy

    title: "我的卡密"

    PlainLabel {
        text: "当前卡密账号"
        font.pixelSize: 12
        color: Theme.muted
    }
    TextEdit {
        objectName: "cardCode"
        Layout.fillWidth: true
        text: section.panel.cardCode
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        color: Theme.text
        selectionColor: Theme.seed
        font.pixelSize: 26
        font.bold: true
        font.letterSpacing: 3
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.outline
    }
    PlainLabel {
        objectName: "quotaLine"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.panel.quotaLine
    }
    PlainLabel {
        objectName: "expiryLine"
        Layout.fillWidth: true
        visible: text !== ""
        text: section.panel.expiryLine
    }
    IconTextButton {
        objectName: "historyButton"
        iconName: "history"
        text: "历史提取记录"
        enabled: !section.busy
        onClicked: section.panel.history()
    }
}
