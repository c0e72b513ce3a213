/*
 * Connects a test to Firebase emulators that share one host, and turns asynchronous client work
 * into plain blocking calls. A Client resolves its endpoints from fixed project options and an
 * environment that names the host, then gives them and one network manager to its auth and
 * database objects. Coroutines are run to their end with await, while events that arrive on their
 * own are collected by a Recorder and can be polled for with waitFor.
 */
#pragma once

#include "dev_backend.h"
#include "platform/firebase/database_listener.h"
#include "platform/firebase/database_reference.h"
#include "platform/firebase/firebase_auth.h"
#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_endpoints.h"

#include <QNetworkAccessManager>
#include <QTest>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace firebasetest {

// Long enough for a loaded machine; every wait ends as soon as its condition holds.
constexpr int eventTimeoutMilliseconds = 15000;

inline FirebaseOptions projectOptions()
{
    FirebaseOptions options;
    options.apiKey = QStringLiteral("test-api-key");
    options.projectId = QStringLiteral("demo-tavilo-share");
    options.databaseURL = QStringLiteral("https://demo-tavilo-share-default-rtdb.firebaseio.com");
    return options;
}

// The namespace the client derives from projectOptions().
inline const QString databaseNamespace = QStringLiteral("demo-tavilo-share-default-rtdb");

inline QProcessEnvironment emulatorEnvironment(const QString &host)
{
    // Starts empty, so nothing set in the test process's own environment is passed on; one host
    // serves both variables.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), host);
    environment.insert(QStringLiteral("FIREBASE_DATABASE_EMULATOR_HOST"), host);
    return environment;
}

// One copy of the client, as one application has it.
struct Client
{
    explicit Client(const DevBackend &backend)
        : endpoints(FirebaseEndpoints::resolve(
            projectOptions(), emulatorEnvironment(backend.emulatorHost())))
        , auth(network, endpoints)
        , database(network, auth, endpoints)
    {
    }
    // Members are built in this order, whatever the initialiser list says: auth needs network and
    // endpoints, and database needs all three.
    QNetworkAccessManager network;
    FirebaseEndpoints endpoints;
    FirebaseAuth auth;
    FirebaseDatabase database;
};

// Runs a task to completion in a nested event loop and passes on its result or its error.
template<typename T> T await(QCoro::Task<T> task)
{
    // Optional, so that T needs no default constructor; after the loop ends, either this or the
    // error is set.
    std::optional<T> result;
    std::exception_ptr error;
    auto run = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(run());
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<> task)
{
    std::exception_ptr error;
    auto run = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(run());
    if (error)
        std::rethrow_exception(error);
}

inline bool waitFor(const std::function<bool()> &condition)
{
    // Events are processed between checks of the condition, so signals still arrive; a timeout
    // gives false, which the caller has to check.
    return QTest::qWaitFor(condition, eventTimeoutMilliseconds);
}

// Everything a listener reported, in order.
struct Recorder
{
    explicit Recorder(std::unique_ptr<DatabaseListener> watched)
        : listener(std::move(watched))
    {
        // The lambdas keep this object's address, so a Recorder has to stay where it was built.
        // Signals sent before this point are not recorded.
        QObject::connect(listener.get(), &DatabaseListener::valueChanged,
            [this](const QJsonValue &value) { values.push_back(value); });
        QObject::connect(listener.get(), &DatabaseListener::childAdded,
            [this](
                const QString &key, const QJsonValue &value) { added.emplace_back(key, value); });
        QObject::connect(listener.get(), &DatabaseListener::failed,
            [this](const QString &message) { failures.append(message); });
    }
    std::unique_ptr<DatabaseListener> listener;
    std::vector<QJsonValue> values;
    std::vector<std::pair<QString, QJsonValue>> added;
    QStringList failures;
};

} // namespace firebasetest
