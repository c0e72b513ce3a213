#include "platform/firebase/firebase_options.h"

#include "build_settings.h"

namespace {

std::optional<FirebaseOptions> &defaultAppOptions()
{
    static std::optional<FirebaseOptions> options;
    return options;
}

QString fromSetting(std::string_view value)
{
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

} // namespace

FirebaseOptions DefaultFirebaseOptions::currentPlatform()
{
    return FirebaseOptions{
        .apiKey = fromSetting(buildsettings::firebaseApiKey),
        .appId = fromSetting(buildsettings::firebaseAppId),
        .messagingSenderId = fromSetting(buildsettings::firebaseMessagingSenderId),
        .projectId = fromSetting(buildsettings::firebaseProjectId),
        .authDomain = fromSetting(buildsettings::firebaseAuthDomain),
        .databaseURL = fromSetting(buildsettings::firebaseDatabaseUrl),
        .storageBucket = fromSetting(buildsettings::firebaseStorageBucket),
    };
}

void FirebaseApp::initializeApp(const FirebaseOptions &options)
{
    defaultAppOptions() = options;
}

std::optional<FirebaseOptions> FirebaseApp::defaultOptions()
{
    return defaultAppOptions();
}
