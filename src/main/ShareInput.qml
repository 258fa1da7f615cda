import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quarlo

// The share link field and what it found in it: a recognised extraction code, or the code
// field for a link without one. Any change of the link field, even a cursor move, clears the
// code field; the extraction reads both fields itself.
ColumnLayout {
    id: input

    required property ShareInputState share

    // Enter in either field asks for the extraction.
    signal submitted()

    function focusLink() {
        linkField.forceActiveFocus();
    }

    function leave(forward) {
        const next = linkField.nextItemInFocusChain(forward);
        if (next)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
    }

    function submitOrNewLine(event) {
        if (event.modifiers & Qt.ShiftModifier)
            event.accepted = false;
        else
            input.submitted();
    }

    spacing: 8

    PlainLabel {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "粘贴链接或完整分享文字，自动识别提取码"
        color: Theme.muted
    }
    PlainLabel {
        text: "百度网盘分享链接"
        font.pixelSize: 12
    }
    ScrollView {
        id: linkScroller

        readonly property real lineHeight: linkField.font.pixelSize * 1.45
        readonly property real fieldPadding: linkField.topPadding + linkField.bottomPadding

        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(Math.max(linkField.contentHeight, 3 * lineHeight), 5 * lineHeight) + fieldPadding
        background: FieldBackground { control: linkField }

        TextArea {
            id: linkField
            objectName: "linkField"
            text: input.share.linkText
            placeholderText: input.share.placeholder
            Accessible.name: "百度网盘分享链接"
            wrapMode: TextArea.Wrap
            selectByMouse: true
            font.pixelSize: 15
            topPadding: 12
            bottomPadding: 12
            leftPadding: 14
            rightPadding: 14
            background: null
            onTextChanged: input.share.linkText = text
            onCursorPositionChanged: input.share.linkCursorMoved()
            // Enter submits the share; Shift+Enter starts a new line. Tab and Shift+Tab (with Ctrl
            // too) move on to the next or the last control, as in any other field: a share text
            // has no use for a tab character.
            Keys.onReturnPressed: event => input.submitOrNewLine(event)
            Keys.onEnterPressed: event => input.submitOrNewLine(event)
            Keys.onTabPressed: event => input.leave(true)
            Keys.onBacktabPressed: event => input.leave(false)
            onSelectionStartChanged: input.share.linkCursorMoved()
            onSelectionEndChanged: input.share.linkCursorMoved()
        }
    }

    Rectangle {
        objectName: "detectedCodeBox"
        Layout.fillWidth: true
        visible: input.share.detectedCode !== ""
        implicitHeight: detectedRow.implicitHeight + 20
        radius: 12
        color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.12)
        border.color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.45)

        RowLayout {
            id: detectedRow
            anchors.fill: parent
            anchors.margins: 10
            anchors.leftMargin: 14
            spacing: 10

            Icon {
                name: "check_circle"
                color: Theme.green
                size: 20
            }
            PlainLabel {
                objectName: "detectedCodeText"
                Layout.fillWidth: true
                wrapMode: Text.WrapAnywhere
                text: "已自动识别提取码：" + input.share.detectedCode
                color: Theme.green
                font.bold: true
            }
        }
    }

    ColumnLayout {
        objectName: "codeEntry"
        Layout.fillWidth: true
        visible: input.share.detectedCode === "" && input.share.linkValid
        spacing: 8

        PlainLabel {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "未识别到提取码，请手动填写；无提取码的分享可直接提取。"
        }
        PlainLabel {
            text: "提取码"
            font.pixelSize: 12
        }
        TextField {
            id: codeField
            objectName: "codeField"
            Layout.fillWidth: true
            text: input.share.codeText
            placeholderText: "4位字母或数字（无提取码可留空）"
            Accessible.name: "提取码"
            maximumLength: 4
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            selectByMouse: true
            leftPadding: 44
            topPadding: 12
            bottomPadding: 12
            background: FieldBackground { control: codeField }
            onTextChanged: input.share.codeText = text
            onAccepted: input.submitted()

            Icon {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                name: "key"
                color: Theme.muted
                size: 20
            }
        }
    }

    PlainLabel {
        objectName: "codeHint"
        visible: input.share.detectedCode === "" && !input.share.linkValid
        text: "提取码会在粘贴后自动检测"
        color: Theme.muted
    }
}
