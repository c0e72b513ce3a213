/*
 * Supplies the landing screen with its fixed texts and turns presses into signals. The texts come
 * from the constant tables below, so the menu flag is the only state that changes, and it does so
 * through setMenuOpen() alone. This object navigates nowhere itself: what follows a press is up to
 * whoever is connected to the signals.
 */
#include "screens/landing_screen_state.h"

#include <QVariantMap>

namespace {

// One entry is one line of the help text, since howToText() joins them with a single newline. An
// entry without text therefore shows as the blank line between two sections.
const QStringList howToLines = {
    QStringLiteral("HOST A SHARE"),
    QStringLiteral("1. Choose Host a Share."),
    QStringLiteral("2. Select LAN for the same Wi-Fi, or Internet for remote devices."),
    QStringLiteral("3. Choose a folder or one or more files. Tavilo Share uses the originals "
                   "without making another copy."),
    QStringLiteral("4. Set the session lifetime and start hosting."),
    QStringLiteral("5. Send the generated link or QR code only to the intended receiver."),
    QString(),
    QStringLiteral("ACCESS A SHARE"),
    QStringLiteral("1. Choose Access a Share and select the same LAN or Internet mode used by "
                   "the host."),
    QStringLiteral("2. Scan the QR code or paste the link."),
    QStringLiteral("3. Browse the read-only file list and download what you need."),
    QString(),
    QStringLiteral("LAN works on the same local network. Internet mode uses Firebase only for "
                   "encrypted matchmaking; file contents travel directly through WebRTC "
                   "whenever the network permits it. Keep the host app running until transfers "
                   "finish."),
};

// One entry is one paragraph; aboutDescription() puts a blank line between them, so entries carry
// no line breaks of their own.
const QStringList aboutParagraphs = {
    QStringLiteral("Tavilo Share is a cross-platform, read-only file-sharing app for LAN and "
                   "Internet transfers."),
    QStringLiteral("Files stay in their original location and are never uploaded to Firebase. "
                   "Firebase carries only encrypted WebRTC connection information. After "
                   "matching, devices transfer files directly whenever possible."),
    QStringLiteral("Remote users can browse and download only. Tavilo Share does not expose "
                   "editing, deletion, uploads, command execution, or the host\u2019s real "
                   "filesystem paths."),
    QStringLiteral("Current targets: Android, Windows and web. iPhone, iPad and additional "
                   "desktop platforms are planned."),
};

// Plain pointers to string literals, so the table owns nothing; licences() turns them into QString
// on demand.
struct Component
{
    const char *name;
    const char *purpose;
    const char *licence;
};

// The order of the rows is the order of the list that licences() returns.
const Component components[] = {
    {"Qt", "User interface, networking and the embedded web view",
        "GNU Lesser General Public License v3 (LGPL-3.0-only)"},
    {"QCoro", "Coroutines for Qt", "MIT License"},
    {"Boost (Beast, Asio)", "The LAN share's HTTP server", "Boost Software License 1.0"},
    {"OpenSSL", "Random numbers, hashing and encryption", "Apache License 2.0"},
    {"GStreamer", "WebRTC connections of Internet mode",
        "GNU Lesser General Public License v2.1 or later"},
    {"libnice", "Network path discovery (ICE) for WebRTC",
        "GNU Lesser General Public License v2.1 (or Mozilla Public License 1.1)"},
    {"libqrencode", "QR codes of share links", "GNU Lesser General Public License v2.1"},
    {"jsQR", "QR code scanning with the camera", "Apache License 2.0"},
};

} // namespace

LandingScreenState::LandingScreenState(QObject *parent)
    : QObject(parent)
{
}

void LandingScreenState::setMenuOpen(bool open)
{
    // Setting the value it already has emits nothing, which keeps a QML binding that writes the
    // property back from looping.
    if (m_menuOpen == open)
        return;
    // Stored before the signal, so a handler that reads menuOpen() gets the new value.
    m_menuOpen = open;
    emit menuOpenChanged();
}

QString LandingScreenState::howToText()
{
    return howToLines.join(QLatin1Char('\n'));
}

QString LandingScreenState::applicationName()
{
    return QStringLiteral("Tavilo Share");
}

QString LandingScreenState::applicationVersion()
{
    return QStringLiteral("Preview 1.0");
}

QString LandingScreenState::aboutDescription()
{
    return aboutParagraphs.join(QStringLiteral("\n\n"));
}

// The map keys are the names a view has to use for its fields. Renaming one here raises no error
// in QML; the lookup just yields undefined.
QVariantList LandingScreenState::licences()
{
    QVariantList list;
    for (const Component &component : components)
        list.append(QVariantMap {{QStringLiteral("name"), QString::fromUtf8(component.name)},
            {QStringLiteral("purpose"), QString::fromUtf8(component.purpose)},
            {QStringLiteral("licence"), QString::fromUtf8(component.licence)}});
    return list;
}

// Passes the choice on and leaves the menu flag as it is.
void LandingScreenState::chooseMode(ShareAction action)
{
    emit modeSelectionRequested(action);
}

void LandingScreenState::openDownloads()
{
    // With the menu open, listeners get menuOpenChanged and then downloadsRequested; with it
    // closed, only the second.
    setMenuOpen(false);
    emit downloadsRequested();
}

void LandingScreenState::showHowTo()
{
    setMenuOpen(false);
    emit howToRequested();
}

void LandingScreenState::showAbout()
{
    setMenuOpen(false);
    emit aboutRequested();
}

// Only forwards the wish; no copy of the mode is kept here that could fall out of step.
void LandingScreenState::setDarkMode(bool on)
{
    emit darkModeRequested(on);
}
