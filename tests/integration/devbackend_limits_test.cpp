// What one stranger can try against the running backend, and the limits that stop it: each case
// is the request that once crashed, froze or filled the process, followed by another client
// that must still be served.
#include "devbackend_process.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpSocket>
#include <memory>

using namespace firebasetest;

namespace {

constexpr qint64 minute = 60 * 1000;

qint64 nowPlus(qint64 milliseconds)
{
    return QDateTime::currentMSecsSinceEpoch() + milliseconds;
}

QByteArray envelope(qsizetype ciphertextLength = 8)
{
    return firebasejson::toJson(QJsonObject {
        {"nonce", "n"}, {"ciphertext", QString(ciphertextLength, u'c')}, {"mac", "m"}});
}

// The text is joined by hand, so the uid must not contain characters that JSON would need escaped.
QByteArray recordOf(const QString &uid, qint64 expiresAt)
{
    return "{\"hostUid\":\"" + uid.toUtf8() + "\",\"expiresAt\":" + QByteArray::number(expiresAt)
        + ",\"status\":\"waiting\",\"offer\":" + envelope() + "}";
}

// An HTTP client on a socket of its own, from a loopback address of its choice, so that a test
// can stand for several client machines.
class RawClient
{
public:
    RawClient(const QString &sourceAddress, const QString &host)
    {
        // Binding before connecting fixes the source address the backend sees; the port is left to
        // the system. The host is split at its colon and must be a numeric address, as
        // QHostAddress looks up no names.
        socket.bind(QHostAddress(sourceAddress));
        socket.connectToHost(
            QHostAddress(host.section(u':', 0, 0)), host.section(u':', 1).toUShort());
        connected = socket.waitForConnected(eventTimeoutMilliseconds);
    }

    // Writes the request by hand and returns without waiting. The bytes are only queued here and
    // go out once one of the reading methods waits on the socket or an event loop runs, so a
    // caller has to read before it can count on the request having been sent.
    void send(const QByteArray &method, const QString &target, const QByteArray &body = {},
        const QByteArray &accept = "application/json")
    {
        socket.write(method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: localhost\r\nAccept: "
            + accept + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    // Reads until the text arrives or the connection ends; what was read so far.
    QByteArray readUntil(const QByteArray &text)
    {
        // The text is searched for in everything received since the connection opened, so text
        // that came with an earlier call returns at once. The result may lack the text after a
        // timeout or a closed connection, so callers check it again.
        QDeadlineTimer deadline(eventTimeoutMilliseconds);
        while (!received.contains(text) && !deadline.hasExpired()) {
            // A quiet 100 ms alone does not end the loop; the socket must also have left the
            // connected state. Bytes still buffered after a close are read first.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(100)
                && socket.state() != QAbstractSocket::ConnectedState)
                break;
            received += socket.readAll();
        }
        return received;
    }

    // In "HTTP/1.1 200 OK" the prefix takes 9 characters, so the code is the three from position
    // 9. Gives 0 when no such line arrived.
    int status()
    {
        const QByteArray head = readUntil("\r\n\r\n");
        return head.startsWith("HTTP/1.1 ") ? head.mid(9, 3).toInt() : 0;
    }

    // May follow status() on the same client, since received keeps the head. Both look at the
    // first answer on the connection, so each request whose answer matters needs a client of its
    // own.
    QJsonValue body()
    {
        readUntil("\r\n\r\n");
        const qsizetype headEnd = received.indexOf("\r\n\r\n") + 4;
        // Header names are case-insensitive, so the search runs on a lower-case copy.
        // "content-length: " is 16 characters long, which is where the number starts; without that
        // header the length counts as 0.
        const QByteArray head = received.left(headEnd).toLower();
        const qsizetype at = head.indexOf("content-length: ");
        const int length
            = at < 0 ? 0 : head.mid(at + 16, head.indexOf("\r\n", at) - at - 16).toInt();
        QDeadlineTimer deadline(eventTimeoutMilliseconds);
        while (received.size() < headEnd + length && !deadline.hasExpired()
            && socket.waitForReadyRead(100))
            received += socket.readAll();
        return firebasejson::fromJson(received.mid(headEnd, length)).value_or(QJsonValue());
    }

    QTcpSocket socket;
    bool connected = false;
    // Everything read so far, head included; it is not cleared between calls.
    QByteArray received;
};

class DevBackendLimits : public DevBackendProcess
{
protected:
    // Goes through a RawClient so that the sign-up comes from the given address, which matters to
    // the limits kept per address.
    User signUp(const QString &sourceAddress = "127.0.0.1")
    {
        RawClient client(sourceAddress, host);
        client.send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
            R"({"returnSecureToken":true})");
        const QJsonObject user = client.body().toObject();
        EXPECT_TRUE(user.contains("idToken")) << client.received.toStdString();
        return User {user["localId"].toString(), user["idToken"].toString()};
    }

    static QString at(const QString &path, const User &user)
    {
        return path + ".json?ns=" + databaseNamespace + "&auth=" + user.idToken;
    }

    Answer as(const User &user, const QByteArray &method, const QString &path,
        const QByteArray &body = {})
    {
        return send(method, at(path, user), body);
    }
};

TEST_F(DevBackendLimits, RefusesWhatWouldCrashFreezeOrFillItAndServesOthersOnward)
{
    const User victim = signUp();
    const User guest = signUp();
    const User stranger = signUp();
    ASSERT_EQ(
        as(victim, "PUT", "/sessions/mine", recordOf(victim.uid, nowPlus(10 * minute))).status,
        200);
    // The victim's listener must outlive every attack.
    RawClient listener("127.0.0.1", host);
    listener.send("GET", at("/sessions/mine", victim), {}, "text/event-stream");
    // An event ends with an empty line. The head's closing "\r\n\r\n" does not contain "\n\n", so
    // this waits for the first event itself.
    ASSERT_TRUE(listener.readUntil("\n\n").contains("event: put"))
        << listener.received.toStdString();

    // One segment plus 199,999 more makes a single member name of 200,000 levels.
    QByteArray deepKey = "a";
    for (int i = 1; i < 200000; ++i)
        deepKey += "/a";
    QByteArray deepValue = "1";
    for (int i = 0; i < 40; ++i)
        deepValue = "{\"a\":" + deepValue + "}";
    QByteArray wide = "{";
    for (int i = 0; i < 64000; ++i)
        wide += (i ? ",\"m" : "\"m") + QByteArray::number(i) + "\":1";
    wide += "}";
    // Members m0 to m998 do not conflict; "m998/x" then lies inside m998. It comes last in the
    // text and also when the names are sorted, so the overlap shows up only at the end.
    QByteArray overlapping = "{";
    for (int i = 0; i < 999; ++i)
        overlapping += "\"m" + QByteArray::number(i) + "\":1,";
    overlapping += "\"m998/x\":1}";
    QByteArray strangersUpdate = "{";
    for (int i = 0; i < 500; ++i)
        strangersUpdate += (i ? ",\"candidates/guest/c" : "\"candidates/guest/c")
            + QByteArray::number(i) + "\":" + envelope();
    strangersUpdate += ",\"status\":\"gone\"}";
    // Two levels plus 40 makes 42, past the limit of 32.
    QString deepPath = "/sessions/mine";
    for (int i = 0; i < 40; ++i)
        deepPath += "/a";

    // The user is held by reference, so the accounts above must outlive the table. Expected
    // statuses differ by reason: 413 for a body or value that is too large, 401 for a write the
    // access rules refuse, 400 for the other limits. The 900 KiB answers stay below what draws a
    // 413 and so get as far as the 401.
    const struct
    {
        const char *what;
        const User &user;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
    } attacks[] = {
        {"a member 200,000 levels deep", stranger, "PATCH", "/sessions/notmine",
            "{\"" + deepKey + "\":1}", 400},
        {"a path deeper than 32 levels", victim, "PUT", deepPath, "1", 400},
        {"a value nested deeper than 32 levels", victim, "PUT", "/sessions/mine/x", deepValue, 400},
        {"64,000 members in one update", stranger, "PATCH", "/sessions/notmine", wide, 400},
        {"members that overlap at the very end", victim, "PATCH", "/sessions/mine", overlapping,
            400},
        {"a 15 MiB value", stranger, "PUT", "/sessions/big",
            '"' + QByteArray(15 * 1024 * 1024, 'x') + '"', 413},
        {"a 5 MiB answer in another user's record", guest, "PUT", "/sessions/mine/answer",
            '"' + QByteArray(5 * 1024 * 1024, 'x') + '"', 413},
        {"an answer that is text, not an envelope", guest, "PUT", "/sessions/mine/answer",
            '"' + QByteArray(900 * 1024, 'x') + '"', 401},
        {"an answer beyond its ciphertext limit", guest, "PUT", "/sessions/mine/answer",
            envelope(900 * 1024), 401},
        {"a record beyond its size", victim, "PUT", "/sessions/mine/notes",
            '"' + QByteArray(70 * 1024, 'x') + '"', 400},
        {"an update of another user's record, refused by its last member", stranger, "PATCH",
            "/sessions/mine", strangersUpdate, 401},
    };
    for (const auto &attack : attacks) {
        QElapsedTimer served;
        served.start();
        // Its own connection: the server answers an oversized body before reading it, and
        // closes.
        RawClient attacker("127.0.0.1", host);
        attacker.send(attack.method, at(attack.path, attack.user), attack.body);
        EXPECT_EQ(attacker.status(), attack.status) << attack.what;
        // Asked by another user after each refusal: a 200 with the same hostUid shows that the
        // process still answers and the record still belongs to its host.
        const Answer read = as(guest, "GET", "/sessions/mine");
        EXPECT_EQ(read.status, 200) << attack.what;
        EXPECT_EQ(read.body["hostUid"], QJsonValue(victim.uid)) << attack.what;
        std::printf("%s: refused and another client served after %lld ms\n", attack.what,
            static_cast<long long>(served.elapsed()));
    }

    ASSERT_EQ(
        as(guest, "PUT", "/sessions/mine/guestUid", '"' + guest.uid.toUtf8() + '"').status, 200);
    EXPECT_TRUE(listener.readUntil(guest.uid.toUtf8()).contains("event: put"))
        << "the victim's listener is cut off: " << listener.received.right(300).toStdString();
}

// 512 streams from one client took every connection, and the next client's sign-up was reset.
TEST_F(DevBackendLimits, OneClientAddressOrUserCannotTakeEveryConnection)
{
    // Four users with 30 streams each ask for 120. Each stays under the 32 one user may hold, so
    // it is the limit of 64 per address that has to stop them.
    constexpr int flooders = 4;
    constexpr int streamsEach = 30;
    std::vector<User> users;
    for (int i = 0; i < flooders; ++i)
        users.push_back(signUp("127.0.0.2"));
    // Holds the connections open to the end of the test, so that the clients further down arrive
    // while the first address still has its share. Sockets cannot be moved, hence the pointers.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (const User &user : users) {
        for (int i = 0; i < streamsEach; ++i) {
            flood.push_back(std::make_unique<RawClient>("127.0.0.2", host));
            flood.back()->send(
                "GET", at("/sessions/nowhere" + QString::number(i), user), {}, "text/event-stream");
        }
    }
    int streaming = 0;
    // A refused stream counts as 0, and readUntil() returns early if its connection is closed.
    for (const auto &client : flood)
        streaming += client->readUntil("event: put").contains("event: put") ? 1 : 0;
    std::printf("streams one address holds of the %d it asked for: %d\n", flooders * streamsEach,
        streaming);
    // Without this, a backend that refused every stream would pass the upper limit below.
    EXPECT_GT(streaming, 0);
    EXPECT_LE(streaming, 64) << "connections one address may hold";

    // Another client signs up and listens as usual.
    const User other = signUp();
    RawClient listener("127.0.0.1", host);
    listener.send("GET", at("/sessions/any", other), {}, "text/event-stream");
    EXPECT_TRUE(listener.readUntil("event: put").contains("event: put"))
        << listener.received.toStdString();

    // One user from an address of its own, past its share of streams.
    const User greedy = signUp("127.0.0.3");
    std::vector<std::unique_ptr<RawClient>> own;
    int refused = 0;
    // The index equals the number of streams already open, so a refusal at 32 means that 0 to 31
    // were granted. Forty attempts stay below the 64 connections of one address, which leaves the
    // user's own limit as the one reached.
    for (int i = 0; i < 40 && refused == 0; ++i) {
        own.push_back(std::make_unique<RawClient>("127.0.0.3", host));
        own.back()->send(
            "GET", at("/sessions/s" + QString::number(i), greedy), {}, "text/event-stream");
        if (own.back()->status() == 429)
            refused = i;
    }
    EXPECT_EQ(refused, 32) << "streams one user may hold";
}

// Each user may hold records and streams; users themselves come at the real service's pace.
TEST_F(DevBackendLimits, SignUpsArePacedPerClientAddress)
{
    const auto signUpFrom = [this](const char *address) {
        RawClient client(address, host);
        client.send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
            R"({"returnSecureToken":true})");
        return std::pair {client.status(), client.body()};
    };
    int signedUp = 0;
    // The bound of 120 ends the loop even if nothing is refused. With a limit of 100, the 101st
    // attempt fails and the count stays at 100.
    while (signedUp < 120 && signUpFrom("127.0.0.4").first == 200)
        ++signedUp;
    EXPECT_EQ(signedUp, 100) << "sign-ups one address may make in an hour";
    const auto [status, body] = signUpFrom("127.0.0.4");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"]["message"], QJsonValue("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_EQ(signUpFrom("127.0.0.5").first, 200) << "another address is not held back";
}

// Behind a reverse proxy every client arrives from the proxy's address.
class DevBackendBehindProxy : public DevBackendLimits
{
protected:
    // Port 0 lets the system choose a free port. The proxy address is the one the test connects
    // from below.
    QStringList arguments() const override
    {
        return {"--port", "0", "--trusted-proxy", "127.0.0.6"};
    }
};

TEST_F(DevBackendBehindProxy, PacesTheClientsTheProxyNames)
{
    // Written straight to the socket because RawClient::send() takes no extra headers.
    // Content-Length must stay 2 to match the body "{}".
    const auto signUpFor = [this](const QByteArray &forwardedFor) {
        RawClient proxy("127.0.0.6", host);
        proxy.socket.write("POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key=k "
                           "HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: "
            + forwardedFor + "\r\nContent-Length: 2\r\n\r\n{}");
        return proxy.status();
    };
    int signedUp = 0;
    // The client's own entries before the proxy's are not believed.
    while (signedUp < 120
        && signUpFor("198.51.100." + QByteArray::number(signedUp) + ", 192.0.2.1") == 200)
        ++signedUp;
    EXPECT_EQ(signedUp, 100);
    EXPECT_EQ(signUpFor("192.0.2.2"), 200) << "another client of the proxy";

    std::vector<std::unique_ptr<RawClient>> connections;
    // Eighty is more than the 64 connections an ordinary address may hold, so an answer on the
    // last one shows that the limit does not apply to the proxy.
    for (int i = 0; i < 80; ++i)
        connections.push_back(std::make_unique<RawClient>("127.0.0.6", host));
    connections.back()->send("GET", "/");
    EXPECT_EQ(connections.back()->status(), 200) << "the proxy's connections are not capped";
}

TEST_F(DevBackendLimits, RecordsAreCountedPerHostAndRemovedOnceLongExpired)
{
    const User host1 = signUp();
    const QByteArray record = recordOf(host1.uid, nowPlus(10 * minute));
    int created = 0;
    // Records r0 to r15 are accepted and r16 is refused, which leaves the count at 16; the bound
    // of 20 ends the loop if no limit applies.
    while (created < 20
        && as(host1, "PUT", "/sessions/r" + QString::number(created), record).status == 200)
        ++created;
    EXPECT_EQ(created, 16) << "records one user may hold";
    const Answer refused = as(host1, "PUT", "/sessions/over", record);
    EXPECT_EQ(refused.status, 429);
    // Frees one of the 16 places, so the same write that was just refused with 429 now succeeds.
    EXPECT_EQ(as(host1, "DELETE", "/sessions/r0").status, 200);
    EXPECT_EQ(as(host1, "PUT", "/sessions/over", record).status, 200)
        << "a deleted record frees its place";

    // Expired records are removed after a grace of five minutes, their listeners told so.
    const User host2 = signUp();
    const User watcher = signUp();
    // One second past the five-minute grace, so this record is due for removal as soon as it is
    // stored. The next one expired a second ago and has nearly the whole grace left.
    ASSERT_EQ(
        as(host2, "PUT", "/sessions/old", recordOf(host2.uid, nowPlus(-5 * minute - 1000))).status,
        200);
    ASSERT_EQ(as(host2, "PUT", "/sessions/late", recordOf(host2.uid, nowPlus(-1000))).status, 200);
    RawClient listener("127.0.0.1", host);
    listener.send("GET", at("/sessions/old", watcher), {}, "text/event-stream");
    // Null arrives whichever comes first: a stream opened before the removal is told of it, and
    // one opened after it starts with no data.
    EXPECT_TRUE(listener.readUntil("\"data\":null").contains("\"data\":null"))
        << listener.received.toStdString();
    EXPECT_EQ(as(watcher, "GET", "/sessions/old").body, QJsonValue(QJsonValue::Null));
    EXPECT_EQ(as(watcher, "GET", "/sessions/late").body["hostUid"], QJsonValue(host2.uid))
        << "a guest just late still learns that the share expired";
}

TEST_F(DevBackendLimits, AdministratorTokenAndFramingAreRefused)
{
    // Here the token comes in the Authorization header instead of the auth parameter.
    EXPECT_EQ(send("GET", "/.json?ns=" + databaseNamespace, {}, {{"Authorization", "Bearer owner"}})
                  .status,
        401);
    // Both headers forbid showing the page in a frame; X-Frame-Options also covers browsers that
    // do not know frame-ancestors.
    const Answer page = send("GET", "/join");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_TRUE(page.header("Content-Security-Policy").contains("frame-ancestors 'none'"))
        << page.header("Content-Security-Policy").toStdString();
}

// Plain HTTP beyond loopback carries sign-in tokens in the clear: said at start. (The address
// beyond loopback is one this machine does not have, so that nothing listens there.)
TEST(DevBackendWarning, PlainHttpBeyondLoopbackIsWarnedAbout)
{
    const struct
    {
        const char *address;
        bool warned;
    } cases[] = {{"127.0.0.1", false}, {"203.0.113.7", true}};
    for (const auto &c : cases) {
        QProcess backend;
        backend.start(QStringLiteral(TAVILO_DEVBACKEND_PATH), {"--bind", c.address, "--port", "0"});
        // Either event ends the wait: a first line on standard output from a backend that is up,
        // or the end of a process that could not listen on its address.
        ASSERT_TRUE(waitFor([&] {
            return backend.canReadLine() || backend.state() == QProcess::NotRunning;
        })) << c.address;
        if (backend.state() != QProcess::NotRunning) {
            backend.terminate();
            // Waits for the end so that standard error is complete before it is searched.
            ASSERT_TRUE(backend.waitForFinished(eventTimeoutMilliseconds));
        }
        // Compares in both directions: the loopback case fails if the warning appears, the other
        // one if it is absent.
        EXPECT_EQ(backend.readAllStandardError().contains("Warning: plain HTTP on"), c.warned)
            << c.address;
    }
}

} // namespace
