/*
 * Sends real HTTP requests to a backend object held by the fixture and checks which reads and
 * writes it permits. Users come from the sign-up endpoint, and their tokens then travel in the
 * auth query parameter. One test works through a JSON table: for each case it empties the
 * database, stores a record with the administrator token, notes the data, sends one request and
 * compares the answer and, after a refusal, the data. CaseValues first turns the table's
 * placeholders into this run's uids, times and texts. The other test switches the administrator
 * token off and sends tokens that must be refused.
 */
#include "dev_backend.h"
#include "devbackend_process.h"
#include "firebase_test_support.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

using namespace firebasetest;

namespace {

// The administrator token sets up each case's stored record.
DevBackendOptions withOwnerToken()
{
    DevBackendOptions options;
    options.acceptOwnerToken = true;
    return options;
}

class DevBackendAccessRules : public testing::Test
{
protected:
    void SetUp() override { backend.start(); }

    // Blocks until the request is answered. An empty idToken leaves auth out altogether, which is
    // how a caller without an account is played. The status is 0 when no HTTP answer came, and a
    // body that does not parse comes back as a null value.
    std::pair<int, QJsonValue> send(const QByteArray &method, const QString &target,
        const QString &idToken, const QByteArray &body = {})
    {
        QUrl url("http://" + backend.emulatorHost() + target);
        // Starts from the query already in the target, so that ns or key stays beside the added
        // auth.
        QUrlQuery query(url);
        if (!idToken.isEmpty())
            query.addQueryItem("auth", idToken);
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = network.sendCustomRequest(request, method, body);
        QCoro::waitFor(qCoro(reply).waitForFinished());
        // Deletion waits for the event loop, so the reply can still be read below.
        reply->deleteLater();
        const QByteArray text = reply->readAll();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            firebasejson::fromJson(text).value_or(QJsonValue())};
    }

    User signUp()
    {
        const auto [status, body]
            = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k", {},
                R"({"returnSecureToken":true})");
        // EXPECT rather than ASSERT, which returns without a value and so does not compile in a
        // function that returns a User.
        EXPECT_EQ(status, 200);
        return User {body["localId"].toString(), body["idToken"].toString()};
    }

    DevBackend backend {withOwnerToken()};
    QNetworkAccessManager network;
};

// The token's claims changed to name another user, its signature kept.
QString withUid(const QString &token, const QString &uid)
{
    // A token is header, payload and signature joined by dots; at(2) below needs all three.
    const QStringList parts = token.split(u'.');
    QJsonObject claims = QJsonDocument::fromJson(
        QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
                             .object();
    claims["user_id"] = uid;
    claims["sub"] = uid;
    // Token parts are base64url without padding, so the trailing = signs are left out.
    const QByteArray payload
        = QJsonDocument(claims)
              .toJson(QJsonDocument::Compact)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return parts.at(0) + u'.' + QString::fromLatin1(payload) + u'.' + parts.at(2);
}

// The table's placeholders ("$host", "$envelope:N", ...) made real for this run.
class CaseValues
{
public:
    CaseValues(QJsonObject table, std::map<QString, QString> uids)
        : m_table(std::move(table))
        , m_uids(std::move(uids))
    {
    }

    // Walks objects member by member; arrays, numbers and plain text come back as they are.
    // "$envelope:900" splits into the name envelope and the count 900, giving a ciphertext of 900
    // characters, while "$text" without a count gives a single x.
    QJsonValue expand(const QJsonValue &value) const
    {
        if (value.isObject()) {
            QJsonObject expanded;
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                expanded.insert(it.key(), expand(it.value()));
            return expanded;
        }
        const QString text = value.toString();
        if (!value.isString() || !text.startsWith(u'$'))
            return value;
        const QString name = text.mid(1).section(u':', 0, 0);
        const int count = text.section(u':', 1).isEmpty() ? 1 : text.section(u':', 1).toInt();
        if (m_uids.contains(name))
            return m_uids.at(name);
        constexpr qint64 hour = 60 * 60 * 1000;
        // Milliseconds since 1970 stay far below 2^53, so a double holds them exactly.
        if (name == "soon")
            return double(m_now + hour);
        if (name == "tooLate")
            return double(m_now + 72 * hour);
        if (name == "text")
            return QString(count, u'x');
        if (name == "envelope")
            return QJsonObject {{"nonce", "n"}, {"ciphertext", QString(count, u'c')}, {"mac", "m"}};
        // The stored record may hold placeholders of its own, so it is expanded in turn. It must
        // not contain "$record" itself, or the recursion would not end.
        if (name == "record")
            return expand(m_table["stored"]["record"]);
        ADD_FAILURE() << "unknown placeholder " << text.toStdString();
        return value;
    }

private:
    QJsonObject m_table;
    std::map<QString, QString> m_uids;
    // Read once, so that a time placeholder gives the same number throughout a run.
    qint64 m_now = QDateTime::currentMSecsSinceEpoch();
};

// A file that cannot be opened or parsed gives an empty object, which the test's check for an
// empty case list then stops on.
QJsonObject accessCases()
{
    QFile file(QStringLiteral(TAVILO_ACCESS_CASES));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << TAVILO_ACCESS_CASES;
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The case table the deployed rules are checked against too (tests/rules).
TEST_F(DevBackendAccessRules, FollowTheSharedCaseTable)
{
    const User host = signUp();
    const User guest = signUp();
    const User stranger = signUp();
    const std::map<QString, QString> tokens {{"host", host.idToken}, {"guest", guest.idToken},
        {"stranger", stranger.idToken}, {"nobody", {}}};
    const QJsonObject table = accessCases();
    const CaseValues values(
        table, {{"host", host.uid}, {"guest", guest.uid}, {"stranger", stranger.uid}});
    const QString ns = "?ns=" + databaseNamespace;
    const std::map<QString, QByteArray> methods {{"read", "GET"}, {"set", "PUT"},
        {"update", "PATCH"}, {"push", "POST"}, {"remove", "DELETE"}};

    const QJsonArray cases = table["cases"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue &entry : cases) {
        const QJsonObject c = entry.toObject();
        const std::string what = c["what"].toString().toStdString();
        // Writing null at the root deletes everything, so no case sees what the one before it
        // left.
        send("PUT", "/.json" + ns, "owner", "null");
        // Only an explicit null leaves the database empty: an absent member reads as undefined,
        // which isNull() does not match.
        if (!c["stored"].isNull())
            send("PUT", "/sessions/S1.json" + ns, "owner",
                firebasejson::toJson(values.expand(table["stored"][c["stored"].toString()])));
        // Read straight from the backend object, without a token, to compare with after a refusal.
        const QJsonValue before = backend.read(databaseNamespace, "/");

        ASSERT_TRUE(methods.contains(c["op"].toString())) << what;
        const auto [status, body] = send(methods.at(c["op"].toString()),
            "/" + c["path"].toString() + ".json" + ns, tokens.at(c["as"].toString()),
            c.contains("value") ? firebasejson::toJson(values.expand(c["value"])) : QByteArray());
        if (c["allowed"].toBool()) {
            EXPECT_EQ(status, 200) << what << ": " << firebasejson::toJson(body).toStdString();
        } else {
            EXPECT_EQ(status, 401) << what;
            EXPECT_EQ(body, QJsonValue(QJsonObject {{"error", "Permission denied"}})) << what;
            EXPECT_EQ(backend.read(databaseNamespace, "/"), before) << what << ": changed";
        }
    }
}

// What the rules engine does not see: the tokens themselves.
TEST_F(DevBackendAccessRules, OnlyItsOwnSignedTokensSignIn)
{
    backend.configure([](DevBackendOptions &options) { options.acceptOwnerToken = false; });
    const User guest = signUp();
    const User host = signUp();
    const QString target = "/sessions/S1.json?ns=" + databaseNamespace;
    // The untouched token is accepted on this target, so a 401 below comes from the token and not
    // from the path.
    EXPECT_EQ(send("GET", target, guest.idToken).first, 200);
    // The unsigned entry keeps header and payload and ends in a dot, which leaves the signature
    // part empty.
    const struct
    {
        const char *what;
        QString token;
    } refused[] = {
        {"a token changed to name another user", withUid(guest.idToken, host.uid)},
        {"an unsigned token, as the official emulator would accept",
            guest.idToken.section(u'.', 0, 1) + u'.'},
        {"the administrator token, without the option that accepts it", "owner"},
    };
    for (const auto &r : refused) {
        const auto [status, body] = send("GET", target, r.token);
        EXPECT_EQ(status, 401) << r.what;
        EXPECT_EQ(body, QJsonValue(QJsonObject {{"error", "Permission denied"}})) << r.what;
    }
}

} // namespace
