/*
 * Sets up the media framework and Firebase for as long as an InternetRuntime lives, and turns
 * errors and lane counts into the words the commands print.
 */
#include "internet_terminal.h"

#include "domain/errors.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/media_framework.h"

InternetRuntime::InternetRuntime()
    : m_failure(initializeMediaFramework())
{
    FirebaseApp::initializeApp(DefaultFirebaseOptions::currentPlatform());
    FirebaseApp::setNetworkAccessManager(&m_network);
}

InternetRuntime::~InternetRuntime()
{
    waitForMediaFrameworkWarmUp(mediaFrameworkWarmUpLimit);
    // Firebase was given the address of m_network, a member destroyed right after this body, so it
    // is cleared first.
    FirebaseApp::setNetworkAccessManager(nullptr);
}

QString commandErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &refusal) {
        return refusal.message();
    } catch (...) {
        return errorText(std::current_exception());
    }
}

std::optional<int> parseLaneCount(const QString &text)
{
    bool ok = false;
    const int lanes = text.toInt(&ok);
    // Catches text that is no number as well as 0 and negative counts.
    if (!ok || lanes < 1 || lanes > InternetPeerSession::maxLanes)
        return std::nullopt;
    return lanes;
}

QString laneCountText(int lanes)
{
    return lanes == 1 ? QStringLiteral("over 1 connection")
                      : QStringLiteral("over %1 connections").arg(lanes);
}
