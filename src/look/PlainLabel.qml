import QtQuick
import QtQuick.Controls

// The application's label. Its text is never taken as markup: names, line labels, reasons and
// notices come from the service, a share or the user, and a Label's default (AutoText) would lay
// out "<img src=…>" as rich text and fetch the image. Every label of the module is this one.
Label {
    textFormat: Text.PlainText
}
