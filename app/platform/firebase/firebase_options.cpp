/*
 * Builds a FirebaseOptions from the build's settings, converting each from UTF-8 to a QString
 * afresh on every call.
 */
#include "platform/firebase/firebase_options.h"

#include "build_settings.h"

namespace {

QString fromSetting(std::string_view value)
{
    // The length is passed along because a string_view need not end in a zero byte.
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

} // namespace

FirebaseOptions DefaultFirebaseOptions::currentPlatform()
{
    return FirebaseOptions {
        .apiKey = fromSetting(buildsettings::firebaseApiKey),
        .appId = fromSetting(buildsettings::firebaseAppId),
        .messagingSenderId = fromSetting(buildsettings::firebaseMessagingSenderId),
        .projectId = fromSetting(buildsettings::firebaseProjectId),
        .authDomain = fromSetting(buildsettings::firebaseAuthDomain),
        .databaseURL = fromSetting(buildsettings::firebaseDatabaseUrl),
        .storageBucket = fromSetting(buildsettings::firebaseStorageBucket),
    };
}
