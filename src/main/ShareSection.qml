import QtQuick
import QtQuick.Layouts
import Quarlo

// "提取分享链接": the share input and the button that starts the extraction.
Panel {
    id: section

    required property ShareInputState share
    required property TaskTracker tasks
    required property bool busy

    function focusLink() {
        shareInput.focusLink();
    }

    title: "提取分享链接"

    ShareInput {
        id: shareInput
        Layout.fillWidth: true
        share: section.share
        onSubmitted: {
            if (!section.busy)
                section.tasks.extract();
        }
    }
    IconTextButton {
        objectName: "extractButton"
        Layout.fillWidth: true
        filled: true
        iconName: "link"
        text: section.busy ? "提交中…" : "开始提取"
        enabled: !section.busy
        onClicked: section.tasks.extract()
    }
}
