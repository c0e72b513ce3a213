import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtWebEngine
import TaviloShare

// The official website inside the application; navigation never leaves the site.
ScreenPage {
    id: page

    readonly property alias screenState: websiteState

    objectName: "officialWebsiteScreen"
    title: "Tavilo Share Website"
    focus: true

    OfficialWebsiteScreenState {
        id: websiteState
        onCloseRequested: page.StackView.view.pop()
        onNoticeRequested: (text, durationMs) => notice.show(text, durationMs)
    }

    // A back request from the system goes through the web view's history first.
    Keys.onBackPressed: websiteState.handleBack()
    Keys.onEscapePressed: websiteState.handleBack()

    header: ColumnLayout {
        spacing: 0

        TopBar {
            Layout.fillWidth: true
            title: page.title
            leading: IconToolButton {
                objectName: "websiteBackButton"
                iconName: "arrow_back"
                tip: "Back"
                onClicked: websiteState.handleBack()
            }
            IconToolButton {
                objectName: "websiteHomeButton"
                iconName: "home"
                tip: "Home"
                onClicked: websiteState.goHome()
            }
            IconToolButton {
                objectName: "websiteRefreshButton"
                iconName: "refresh"
                tip: "Refresh"
                onClicked: websiteState.refresh()
            }
        }
        Item {
            Layout.fillWidth: true
            implicitHeight: 3

            Rectangle {
                objectName: "websiteProgressBar"
                visible: websiteState.progress < 1
                width: parent.width
                height: parent.height
                color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g,
                               Theme.colors.primary.b, 0.2)

                Rectangle {
                    width: parent.width * websiteState.progress
                    height: parent.height
                    color: Theme.colors.primary
                }
            }
        }
    }

    WebEngineView {
        id: view
        objectName: "websiteView"
        anchors.fill: parent
        backgroundColor: Theme.colors.pageBackground

        Component.onCompleted: {
            url = websiteState.officialSite;
            websiteState.viewCreated(view);
        }
        onLoadProgressChanged: websiteState.reportProgress(loadProgress)
        onNavigationRequested: request => {
            if (!websiteState.checkNavigation(request.url))
                request.action = WebEngineNavigationRequest.IgnoreRequest;
        }
        // Pages that ask for a new window stay in this one, under the same rule.
        onNewWindowRequested: request => {
            if (websiteState.checkNavigation(request.requestedUrl))
                url = request.requestedUrl;
        }
        // Zoom stays off: the page keeps its own scale.
        onZoomFactorChanged: zoomFactor = 1
    }

    Notice {
        id: notice
    }
}
