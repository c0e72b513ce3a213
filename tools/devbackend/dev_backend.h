#pragma once

#include "platform/http/http_message.h"

#include <QJsonValue>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What the local backend does, including the switches tests use to provoke the cases a real
// service shows only now and then.
struct DevBackendOptions
{
    // The IPv4 address both ports listen on: loopback for tests and local runs, another
    // address (or 0.0.0.0) to serve other machines.
    QString bindAddress = QStringLiteral("127.0.0.1");
    // The address of a reverse proxy in front: its requests count as coming from the last
    // address of their X-Forwarded-For, and it may hold any number of connections (the proxy
    // limits its own clients). Empty when clients connect directly.
    QString trustedProxy;
    // Accept the emulators' administrator token "owner", which reads and writes everything:
    // for tests only.
    bool acceptOwnerToken = false;
    // 0 lets the system choose. The second port serves what the first one redirects to.
    unsigned short port = 0;
    unsigned short secondPort = 0;
    QString projectId = QStringLiteral("demo-tavilo-share");

    // Answer stream requests on the first port with a 307 to the second port.
    bool redirectStreams = false;
    // Whether that redirect's Location keeps the query (auth, ns).
    bool redirectKeepsQuery = true;
    // Close every stream after this many put/patch events; 0 never does.
    int dropStreamsAfterEvents = 0;
    // The lifetime sign-in and refresh announce ("expiresIn").
    std::chrono::seconds tokenLifetime {3600};
    // When set, tokens really expire this soon, whatever was announced.
    std::optional<std::chrono::milliseconds> earlyExpiry;
    // Refuse anonymous sign-up as a project with that provider disabled does.
    bool refuseAnonymousSignUp = false;
    std::chrono::milliseconds keepAliveInterval {30000};
    // The session records' access rules (dev_access_rules.h). Off only for tests of the
    // database protocol itself, which write anywhere.
    bool enforceAccessRules = true;
};

// A request handler added to the backend: answers the requests it takes, and returns nothing
// for the others, which go on to the next handler and finally to the backend's own.
using DevBackendRoute = std::function<std::optional<HttpResponse>(const HttpRequest &)>;
// Sees every response before it leaves, to add headers.
using DevBackendResponseFilter = std::function<void(const HttpRequest &, HttpResponse &)>;

// A local stand-in for the Firebase Auth and Realtime Database emulators: the same URLs and
// wire protocol, an in-memory tree per namespace, signed tokens and the session records' access
// rules. Its sockets run on their own threads; every public member may be called from any
// thread. Routes and filters run on those threads too.
class DevBackend
{
public:
    explicit DevBackend(DevBackendOptions options = {});
    ~DevBackend();
    DevBackend(const DevBackend &) = delete;
    DevBackend &operator=(const DevBackend &) = delete;

    // Before start: more requests to answer, tried in the order added before the backend's own.
    void addRoute(DevBackendRoute route);
    void addResponseFilter(DevBackendResponseFilter filter);

    // Binds both ports and starts serving; throws std::runtime_error when an address cannot be
    // bound.
    void start();
    // Closes every connection and stops; also done by the destructor.
    void stop();

    unsigned short port() const;
    unsigned short secondPort() const;
    // "address:port", the value of FIREBASE_AUTH_EMULATOR_HOST and
    // FIREBASE_DATABASE_EMULATOR_HOST; for 0.0.0.0 the address other machines most likely
    // reach.
    QString emulatorHost() const;

    // Answers one request as the first port would, without a socket: for fuzzing the request
    // handling. Works whether or not the backend was started.
    HttpResponse answer(const HttpRequest &request);

    // Changes the switches of a running backend.
    void configure(const std::function<void(DevBackendOptions &)> &change);
    // Closes every open stream at once, as a dropped connection would.
    void dropStreams();
    // The stored value at path ("/" is the root) of a namespace.
    QJsonValue read(const QString &ns, const QString &path) const;
    // How many streams each port has opened so far.
    int streamsOpened(bool onSecondPort) const;
    // The user whose valid, unexpired ID token the request carries ("auth" in the query or a
    // Bearer header), for routes that serve signed-in users only.
    std::optional<QString> signedInUser(const HttpRequest &request) const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};
