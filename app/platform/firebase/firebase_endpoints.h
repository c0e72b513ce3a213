#pragma once

#include "platform/firebase/firebase_options.h"

#include <QProcessEnvironment>
#include <QUrl>

// Where the client sends its requests: the production services, or the emulators named by
// FIREBASE_AUTH_EMULATOR_HOST and FIREBASE_DATABASE_EMULATOR_HOST (host:port), in the URL
// forms the official SDKs use for them.
struct FirebaseEndpoints
{
    QUrl signUpUrl;
    QUrl tokenUrl;
    // Scheme, host and port of the database.
    QUrl databaseRoot;
    // Sent as "ns" on every database request when not empty (emulators).
    QString databaseNamespace;

    // Throws std::runtime_error for a malformed emulator host.
    static FirebaseEndpoints resolve(const FirebaseOptions &options,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
};
