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
