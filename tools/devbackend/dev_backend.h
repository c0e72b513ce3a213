#pragma once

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
    // Ports on 127.0.0.1; 0 lets the system choose. The second port serves what the first one
    // redirects to.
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
};

// A local stand-in for the Firebase Auth and Realtime Database emulators: the same URLs and
// wire protocol, an in-memory tree per namespace, on loopback only. Its sockets run on their own
// threads; every public member may be called from any thread.
class DevBackend
{
public:
    explicit DevBackend(DevBackendOptions options = {});
    ~DevBackend();
    DevBackend(const DevBackend &) = delete;
    DevBackend &operator=(const DevBackend &) = delete;

    // Binds both ports and starts serving; throws std::runtime_error when a port is taken.
    void start();
    // Closes every connection and stops; also done by the destructor.
    void stop();

    unsigned short port() const;
    unsigned short secondPort() const;
    // "127.0.0.1:port", the value of FIREBASE_AUTH_EMULATOR_HOST and
    // FIREBASE_DATABASE_EMULATOR_HOST.
    QString emulatorHost() const;

    // Changes the switches of a running backend.
    void configure(const std::function<void(DevBackendOptions &)> &change);
    // Closes every open stream at once, as a dropped connection would.
    void dropStreams();
    // The stored value at path ("/" is the root) of a namespace.
    QJsonValue read(const QString &ns, const QString &path) const;
    // How many streams each port has opened so far.
    int streamsOpened(bool onSecondPort) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
