import QtQuick
import QtQuick.Layouts
import Quarlo

// "提取分享链接": the share input and the button that starts the extraction.
Panel {
    id: section

    required property HomePageState home

    title: "提取分享链接"

    ShareInput {
        Layout.fillWidth: true
        home: section.home
    }
    IconTextButton {
        objectName: "extractButton"
        Layout.fillWidth: true
        filled: true
        iconName: "link"
        text: section.home.busy ? "提交中…" : "开始提取"
        enabled: !section.home.busy
        onClicked: section.home.extract()
    }
}
