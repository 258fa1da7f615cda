import QtQuick
import Quarlo

// The only page. It owns one home state for its whole life; destroying the page destroys the
// state, which disposes itself. The card switch asks the shell for a fresh page.
Item {
    id: page

    property QtObject linkChannel: null
    // The page's download list, for the host (its taskbar button on Windows).
    readonly property QtObject jobs: homeState.downloads.jobs

    signal replaceRequested
    signal readyToExit

    // Closes the page's session before the program ends; readyToExit follows.
    function closeForExit() {
        homeState.closeForExit();
    }

    HomePageState {
        id: homeState
        linkChannel: page.linkChannel
        onReplaceRequested: page.replaceRequested()
        onReadyToExit: page.readyToExit()
    }

    HomeScreen {
        anchors.fill: parent
        home: homeState
    }

    Component.onCompleted: homeState.start()
}
