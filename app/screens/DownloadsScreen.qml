import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// Where Tavilo Share is available and how to install it, with the way to the official website.
ScreenPage {
    id: page

    objectName: "downloadsScreen"
    title: "Download Tavilo Share"

    function openWebsite() {
        // Loaded on demand: the web engine starts only when the website is opened.
        StackView.view.push(Qt.resolvedUrl("OfficialWebsiteScreen.qml"));
    }

    header: TopBar {
        title: page.title
        leading: IconToolButton {
            objectName: "downloadsBackButton"
            iconName: "arrow_back"
            tip: "Back"
            onClicked: page.StackView.view.pop()
        }
    }

    ScrollingColumn {
        anchors.fill: parent
        maxContentWidth: ScreenLayout.readingContentWidth
        centerVertically: false
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            implicitWidth: 88
            implicitHeight: 88
            radius: 28
            color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                           0.12)

            AppIcon {
                anchors.centerIn: parent
                size: 48
                glyph: "download"
                color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
            }
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 20
            text: "Choose your device"
            color: Theme.colors.displayText
            font.pixelSize: 30
            font.weight: Font.ExtraBold
            font.letterSpacing: -0.8
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: "Use only the official Tavilo Share website for test installers and future store links."
            color: Theme.colors.bodyLargeText
            font.pixelSize: Theme.bodyLargeFontSize
            lineHeight: Theme.bodyLargeLineHeight
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        WebsiteCard {
            objectName: "officialWebsiteButton"
            Layout.fillWidth: true
            Layout.topMargin: 28
            onClicked: page.openWebsite()
        }
        PlatformCard {
            objectName: "androidCard"
            Layout.fillWidth: true
            Layout.topMargin: 16
            iconName: "android"
            platform: "Android"
            badge: "TEST APK AVAILABLE"
            instructions: "Download the Android APK from the official website. Open it, allow installation from that browser when Android asks, then install Tavilo Share. The Google Play release will be the recommended automatic-update version."
            storeLine: "Google Play: coming soon"
        }
        PlatformCard {
            objectName: "windowsCard"
            Layout.fillWidth: true
            Layout.topMargin: 12
            iconName: "window"
            platform: "Windows"
            badge: "TEST APP AVAILABLE"
            instructions: "Download the Windows installer from the official website, run it, and open Tavilo Share from the Start menu. It can be removed normally from Windows Settings → Apps."
            storeLine: "Microsoft Store: coming soon"
        }
        PlatformCard {
            objectName: "iosCard"
            Layout.fillWidth: true
            Layout.topMargin: 12
            iconName: "apple"
            platform: "iPhone and iPad"
            badge: "IN DEVELOPMENT"
            instructions: "The iOS app will be installed through Apple’s App Store when released. Android APK files cannot be installed on an iPhone or iPad. Until then, iOS users can receive compatible shares in Safari."
            storeLine: "Apple App Store: coming soon"
        }
        PlatformCard {
            objectName: "webCard"
            Layout.fillWidth: true
            Layout.topMargin: 12
            iconName: "globe"
            platform: "Web browser"
            badge: "AVAILABLE WITHOUT INSTALLING"
            instructions: "Open the official Tavilo Share website in a current browser. The website is ideal for accessing and downloading a share. Installed apps are recommended for hosting folders, background operation, and very large transfers."
            storeLine: "Works on Android, iOS, Windows, macOS and Linux browsers"
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.bottomMargin: 8
            text: "Security note: never install a Tavilo Share package received from an unknown website or message. Published store links will appear only on the official website."
            color: Theme.colors.bodySmallText
            font.pixelSize: 14
            lineHeight: 1.3
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
