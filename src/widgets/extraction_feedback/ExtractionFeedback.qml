import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quarlo

// How the service is extracting one task, following every newer task object while open.
// Closing it stops nothing. Content too tall for the window is shown smaller as a whole; the
// dialog never scrolls.
Dialog {
    id: dialog

    // What to show for the task that the dialog follows.
    required property ExtractionFeedbackViewModel viewModel
    // The look of each state: its accent colour and the sign beside the heading.
    readonly property color accent: viewModel.state === ExtractionFeedbackViewModel.Success ? Theme.success
                                    : viewModel.state === ExtractionFeedbackViewModel.Failure ? Theme.failure
                                    : Theme.route
    readonly property string sign: viewModel.state === ExtractionFeedbackViewModel.Success ? "check_circle"
                                   : viewModel.state === ExtractionFeedbackViewModel.Failure ? "info"
                                   : "route"
    readonly property bool spinning: viewModel.state === ExtractionFeedbackViewModel.Running
    readonly property real windowWidth: parent ? parent.width : 400
    readonly property real windowHeight: parent ? parent.height : 600
    readonly property real boxWidth: Math.max(0, Math.min(Math.max(240, Math.min(360, windowWidth - 32)),
                                                          windowWidth - 32 - leftPadding - rightPadding))
    readonly property real boxMaxHeight: Math.max(1, Math.min(windowHeight - 48,
                                                              windowHeight - 32 - topPadding - bottomPadding))
    readonly property real fit: Math.min(1, boxMaxHeight / Math.max(1, body.implicitHeight))

    anchors.centerIn: parent
    // Popups take no theme from the page they are declared in.
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.text
    modal: true
    focus: true
    margins: 16
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // A Dialog, not a Popup: its node on the accessibility tree has the dialog role and is named
    // by its title (attached Accessible properties reach no node on a popup, which is no item).
    // The title row is drawn in the content, so the dialog's own header is not used.
    title: "提取线路进度"
    header: null

    // The focus starts on the default button, so Enter presses it.
    onOpened: defaultButton.forceActiveFocus()
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.6)
    }

    background: Rectangle {
        radius: 16
        color: "#151A21"
        border.color: Theme.outline
    }

    contentItem: Item {
        implicitWidth: dialog.boxWidth * dialog.fit
        implicitHeight: body.implicitHeight * dialog.fit

        ColumnLayout {
            id: body

            // Laid out at full width, then scaled about its top centre.
            x: (parent.width - width) / 2
            width: dialog.boxWidth
            scale: dialog.fit
            transformOrigin: Item.Top
            spacing: 14

            RowLayout {
                Layout.fillWidth: true

                PlainLabel {
                    Layout.fillWidth: true
                    text: "提取线路进度"
                    color: Theme.text
                    font.pixelSize: 18
                    font.bold: true
                }
                IconButton {
                    iconName: "close"
                    tip: "关闭（提取仍会继续）"
                    onClicked: dialog.close()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: statusRow.implicitHeight + 28
                radius: 12
                color: Qt.rgba(dialog.accent.r, dialog.accent.g, dialog.accent.b, 0.08)
                border.color: Qt.rgba(dialog.accent.r, dialog.accent.g, dialog.accent.b, 0.30)

                RowLayout {
                    id: statusRow

                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12

                    Item {
                        implicitWidth: 28
                        implicitHeight: 28

                        BusyIndicator {
                            anchors.fill: parent
                            visible: dialog.spinning
                            running: visible
                            Material.accent: dialog.accent
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: !dialog.spinning
                            name: dialog.sign
                            color: dialog.accent
                            size: 26
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        PlainLabel {
                            objectName: "feedbackHeading"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: dialog.viewModel.heading
                            color: dialog.accent
                            font.pixelSize: 16
                            font.bold: true
                        }
                        PlainLabel {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: dialog.viewModel.subLine
                            color: Theme.muted
                            font.pixelSize: 13
                        }
                    }
                }
            }

            ProgressBar {
                Layout.fillWidth: true
                implicitHeight: 4
                from: 0
                to: 1
                value: 1
                indeterminate: dialog.viewModel.indeterminate
                Material.accent: dialog.accent
                background: Rectangle {
                    implicitHeight: 4
                    radius: 2
                    color: "#262C36"
                }
            }

            Repeater {
                model: dialog.viewModel.attemptRows

                delegate: Rectangle {
                    required property var modelData

                    Layout.fillWidth: true
                    implicitHeight: attemptRow.implicitHeight + 20
                    radius: 10
                    color: Theme.tile

                    RowLayout {
                        id: attemptRow

                        anchors.fill: parent
                        anchors.margins: 10
                        anchors.leftMargin: 12
                        spacing: 12

                        Icon {
                            name: "dns"
                            color: Theme.muted
                            size: 20
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2

                            PlainLabel {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: modelData.title
                                color: Theme.text
                                font.weight: Font.DemiBold
                            }
                            PlainLabel {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: modelData.detail
                                color: Theme.muted
                                font.pixelSize: 12
                            }
                        }
                        Icon {
                            name: modelData.state === ExtractionFeedbackViewModel.AttemptReady ? "check_circle"
                                  : modelData.state === ExtractionFeedbackViewModel.AttemptFailed ? "error"
                                  : "more_horiz"
                            color: dialog.accent
                            size: 20
                        }
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.viewModel.failureBlock
                spacing: 4

                PlainLabel {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: dialog.viewModel.failureMessage
                    color: dialog.accent
                    font.bold: true
                }
                PlainLabel {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: dialog.viewModel.contactLine
                    color: Theme.muted
                    font.pixelSize: 13
                }
            }

            PlainLabel {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: dialog.viewModel.chargeHint
                color: Theme.muted
                font.pixelSize: 13
            }

            IconTextButton {
                id: defaultButton
                objectName: "feedbackButton"
                // The dialog's default button: the focus is on it when the dialog opens.
                focus: true
                Layout.fillWidth: true
                filled: true
                text: dialog.viewModel.buttonLabel
                Material.accent: dialog.accent
                filledLabelColor: "#10131A"
                onClicked: dialog.close()
            }
        }
    }
}
