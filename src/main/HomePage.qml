import QtQuick
import Quarlo

// The only page. It owns one home state for its whole life; destroying the page destroys the
// state, which disposes itself. The card switch asks the shell for a fresh page.
Item {
    id: page

    property QtObject linkChannel: null

    signal replaceRequested
    signal shutDownFinished

    // Ends the page's session before the program ends; shutDownFinished follows.
    function shutDown() {
        homeState.shutDown();
    }

    HomePageState {
        id: homeState
        linkChannel: page.linkChannel
        onReplaceRequested: page.replaceRequested()
        onShutDownFinished: page.shutDownFinished()
    }

    HomeScreen {
        anchors.fill: parent
        home: homeState
    }

    Component.onCompleted: homeState.start()
}
