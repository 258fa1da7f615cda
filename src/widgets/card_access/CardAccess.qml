import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quarlo

// The login panel. It only collects the card code and asks for the login; the home state
// checks, normalises and logs in, and owns the text.
Rectangle {
    id: panel

    // Whether an action of the home state runs.
    property bool busy: false
    // The code as the home state holds it.
    property string text: ""
    // The code may be submitted now: no action runs and it holds more than white space.
    property bool canSubmit: false

    // The user changed the code.
    signal edited(string text)
    // The user asks to log in with the code; sent only when canSubmit holds.
    signal submit

    function focusField() {
        field.forceActiveFocus();
    }

    function trySubmit() {
        if (canSubmit)
            submit();
    }

    implicitHeight: content.implicitHeight + 2 * content.anchors.margins
    radius: 20
    color: Theme.surface
    border.color: Theme.outline
    border.width: 1

    ColumnLayout {
        id: content

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 28
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 14

            Rectangle {
                implicitWidth: 52
                implicitHeight: 52
                radius: 14
                gradient: Gradient {
                    GradientStop { position: 0; color: "#5B9BFF" }
                    GradientStop { position: 1; color: "#2F67E8" }
                }

                Icon {
                    anchors.centerIn: parent
                    name: "key"
                    color: "white"
                    size: 26
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4

                PlainLabel {
                    text: "输入卡密"
                    font.pixelSize: 22
                    font.bold: true
                }
                PlainLabel {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "一次验证，开始极速下载"
                    color: Theme.muted
                }
            }
        }

        PlainLabel {
            Layout.topMargin: 26
            Layout.bottomMargin: 8
            text: "卡密账号"
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }

        TextField {
            id: field

            objectName: "cardField"
            Layout.fillWidth: true
            text: panel.text
            placeholderText: "粘贴或输入你的卡密"
            Accessible.name: "卡密账号"
            inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
            EnterKey.type: Qt.EnterKeyDone
            enabled: !panel.busy
            selectByMouse: true
            font.pixelSize: 17
            font.weight: Font.DemiBold
            font.letterSpacing: 1
            leftPadding: 46
            rightPadding: 14
            topPadding: 14
            bottomPadding: 14
            background: FieldBackground { control: field }
            onTextChanged: {
                if (text !== panel.text)
                    panel.edited(text);
            }
            onAccepted: panel.trySubmit()

            Icon {
                x: 15
                anchors.verticalCenter: parent.verticalCenter
                name: "key"
                color: Theme.muted
                size: 20
            }
        }

        Button {
            id: verify

            readonly property bool active: panel.canSubmit || panel.busy

            objectName: "verifyButton"
            Layout.fillWidth: true
            Layout.topMargin: 18
            implicitHeight: 54
            topInset: 0
            bottomInset: 0
            enabled: panel.canSubmit
            Accessible.name: panel.busy ? "正在验证…" : "验证卡密"
            onClicked: panel.trySubmit()
            Keys.onReturnPressed: panel.trySubmit()
            Keys.onEnterPressed: panel.trySubmit()

            background: Item {
                // A soft glow around the enabled button only.
                Repeater {
                    model: verify.enabled ? 3 : 0

                    Rectangle {
                        required property int index

                        anchors.fill: parent
                        anchors.margins: -2 * (index + 1)
                        radius: 14 + 2 * (index + 1)
                        color: "transparent"
                        border.width: 2
                        border.color: Qt.rgba(0.33, 0.58, 1, 0.16 - 0.05 * index)
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 14
                    // A keyboard user sees where the focus is.
                    border.width: verify.visualFocus ? 3 : 1
                    border.color: verify.visualFocus ? "white" : verify.active ? "#8DB6FF" : "#1A2029"
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop {
                            position: 0
                            color: verify.active ? (verify.down ? "#3E7BF0" : "#5A99FF") : "#2A3342"
                        }
                        GradientStop {
                            position: 1
                            color: verify.active ? (verify.down ? "#2558D0" : "#2F68EA") : "#222935"
                        }
                    }
                }
            }

            contentItem: Item {
                implicitWidth: verifyRow.implicitWidth
                implicitHeight: verifyRow.implicitHeight

                Row {
                    id: verifyRow

                    readonly property color ink: verify.active ? "#F4F7FC" : "#7C8696"

                    anchors.centerIn: parent
                    spacing: 10

                    BusyIndicator {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: panel.busy
                        running: panel.busy
                        implicitWidth: 22
                        implicitHeight: 22
                        Material.accent: "white"
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !panel.busy
                        name: "verified_user"
                        color: verifyRow.ink
                        size: 20
                    }
                    PlainLabel {
                        objectName: "verifyLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: panel.busy ? "正在验证…" : "验证卡密"
                        color: verifyRow.ink
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !panel.busy
                        name: "arrow_forward"
                        color: verifyRow.ink
                        size: 20
                    }
                }
            }
        }

        RowLayout {
            Layout.topMargin: 18
            Layout.alignment: Qt.AlignHCenter
            spacing: 8

            Icon {
                name: "shield"
                color: Theme.green
                size: 16
            }
            PlainLabel {
                text: "百度直连  ·  多文件并发  ·  支持续传"
                color: Theme.muted
                font.pixelSize: 13
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 18
            Layout.bottomMargin: 14
            implicitHeight: 1
            color: Theme.outline
        }

        PlainLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "成功解析后扣次。卡密自首次激活起按标注期限有效。"
            color: Theme.muted
            font.pixelSize: 12
        }
    }
}
