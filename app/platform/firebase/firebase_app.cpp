/*
 * Keeps the process-wide Firebase setup and creates the auth and database services on first use.
 * Options and a network manager must both be set, in either order, before a service is requested.
 * Setting either one again destroys the existing services, so references obtained earlier must not
 * be used afterwards.
 */
#include "domain/errors.h"
#include "platform/firebase/firebase_auth.h"
#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_endpoints.h"
#include "platform/firebase/firebase_options.h"

#include <memory>

namespace {

struct DefaultApp
{
    std::optional<FirebaseOptions> options;
    // Not owned; it must outlive the services built on it.
    QNetworkAccessManager *network = nullptr;
    // Declared before the database, which refers to it, because members are destroyed in reverse
    // order.
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<FirebaseDatabase> database;

    void resetServices()
    {
        // The database holds a reference to the auth object, so it goes first.
        database.reset();
        auth.reset();
    }
};

DefaultApp &defaultApp()
{
    static DefaultApp app;
    return app;
}

DefaultApp &readyApp()
{
    DefaultApp &app = defaultApp();
    if (!app.options)
        throw StateError(QStringLiteral("Firebase has not been initialized."));
    if (!app.network)
        throw StateError(QStringLiteral("Firebase has no network access."));
    return app;
}

} // namespace

void FirebaseApp::initializeApp(const FirebaseOptions &options)
{
    defaultApp().resetServices();
    defaultApp().options = options;
}

std::optional<FirebaseOptions> FirebaseApp::defaultOptions()
{
    return defaultApp().options;
}

void FirebaseApp::setNetworkAccessManager(QNetworkAccessManager *network)
{
    defaultApp().resetServices();
    defaultApp().network = network;
}

FirebaseAuth &FirebaseApp::auth()
{
    DefaultApp &app = readyApp();
    if (!app.auth)
        app.auth = std::make_unique<FirebaseAuth>(
            *app.network, FirebaseEndpoints::resolve(*app.options));
    return *app.auth;
}

FirebaseDatabase &FirebaseApp::database()
{
    DefaultApp &app = readyApp();
    if (!app.database)
        app.database = std::make_unique<FirebaseDatabase>(
            *app.network, auth(), FirebaseEndpoints::resolve(*app.options));
    return *app.database;
}
