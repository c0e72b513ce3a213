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

class FirebaseAuth;
class FirebaseDatabase;
class QNetworkAccessManager;

// The process-wide default app, as the official SDKs keep it.
class FirebaseApp
{
public:
    // Replaces any earlier default app, with its signed-in user and database.
    static void initializeApp(const FirebaseOptions &options);
    // The default app's settings; none before initializeApp.
    static std::optional<FirebaseOptions> defaultOptions();

    // The application-wide network manager the default app's services use. It must outlive
    // them: set it to null before destroying it.
    static void setNetworkAccessManager(QNetworkAccessManager *network);

    // The default app's services, created on first use with the endpoints the environment
    // selects (emulators included). Throw a state error before initializeApp or without a
    // network manager.
    static FirebaseAuth &auth();
    static FirebaseDatabase &database();
};
