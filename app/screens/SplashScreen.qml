import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// The first screen: the logo grows in on a dark blue gradient, then the landing screen fades in
// and takes the splash's place.
ScreenPage {
    id: page

    // The root's dark-mode setter, handed on unchanged.
    property var setDarkMode

    readonly property int logoBoxSize: 148
    readonly property int logoBoxRadius: 44
    readonly property int logoPadding: 18
    readonly property int glowLayers: 6
    readonly property int glowStep: 7

    objectName: "splashScreen"
    background: Canvas {
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            const gradient = ctx.createLinearGradient(0, 0, width, height);
            gradient.addColorStop(0, "#0B2A5C");
            gradient.addColorStop(0.55, "#071A3D");
            gradient.addColorStop(1, "#0E3A80");
            ctx.fillStyle = gradient;
            ctx.fillRect(0, 0, width, height);
        }
    }

    SplashScreenState {
        id: splashState
        // Only a splash that is still the shown screen hands over. By URL, so that the stack owns
        // the landing screen's context: one made in the splash's context dies with the splash.
        onOpenLandingRequested: {
            if (page.StackView.status !== StackView.Active)
                return;
            page.StackView.view.replace(page, Qt.resolvedUrl("LandingScreen.qml"),
                                        { setDarkMode: page.setDarkMode },
                                        StackView.ReplaceTransition);
        }
    }

    Item {
        id: logoBox
        anchors.centerIn: parent
        width: page.logoBoxSize
        height: page.logoBoxSize
        scale: splashState.logoScale

        Repeater {
            model: page.glowLayers
            Rectangle {
                required property int index
                readonly property int spread: (index + 1) * page.glowStep
                anchors.centerIn: parent
                width: logoBox.width + 2 * spread
                height: width
                radius: page.logoBoxRadius + spread
                color: Qt.rgba(0.38, 0.66, 0.97, 0.09 - index * 0.013)
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: page.logoBoxRadius
            color: "white"
        }
        Image {
            objectName: "splashLogo"
            anchors.fill: parent
            anchors.margins: page.logoPadding
            source: "qrc:/TaviloShare/assets/branding/tavilo_share_logo.png"
            sourceSize: Qt.size(256, 256)
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "Tavilo Share logo"
        }
    }
}
