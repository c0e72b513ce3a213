#pragma once

#include <QString>

#include <optional>

// The Firebase project settings the client talks to.
struct FirebaseOptions
{
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString authDomain;
    QString databaseURL;
    QString storageBucket;

    friend bool operator==(const FirebaseOptions &, const FirebaseOptions &) = default;
};

// The build's one set of settings, the same on every platform.
struct DefaultFirebaseOptions
{
    static FirebaseOptions currentPlatform();
};

// The process-wide default app, as the official SDKs keep it.
class FirebaseApp
{
public:
    // Replaces any earlier default app.
    static void initializeApp(const FirebaseOptions &options);
    // The default app's settings; none before initializeApp.
    static std::optional<FirebaseOptions> defaultOptions();
};
