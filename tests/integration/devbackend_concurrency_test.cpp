// Many clients at once against the running backend: its handler threads, its I/O threads and its
// ticker all touch the same records and streams. Built with the thread sanitizer (the tsan
// preset), the backend process reports any race it meets here and exits with a failure.
#include "devbackend_process.h"

#include <QDateTime>
#include <QJsonObject>
#include <QTest>
#include <memory>
#include <set>

using namespace firebasetest;

namespace {

constexpr int hosts = 4;
// Each host's requests go out together on its own connections.
constexpr int candidatesPerHost = 40;
constexpr int readsPerHost = 20;
constexpr int streamsOpenedAndDroppedPerHost = 8;
constexpr int signUpsAlongside = 8;
// Every reply and event of the whole burst, on a loaded machine and a sanitized build.
constexpr int burstTimeoutMilliseconds = 120000;
constexpr qint64 recordLifetimeMilliseconds = 10 * 60 * 1000;

QByteArray envelope()
{
    return firebasejson::toJson(QJsonObject {{"nonce", "n"}, {"ciphertext", "c"}, {"mac", "m"}});
}

class DevBackendUnderLoad : public DevBackendProcess
{
protected:
    struct Host
    {
        User user;
        QString record;
        std::unique_ptr<QNetworkAccessManager> network;
        QNetworkReply *listener = nullptr;
        QByteArray heard;
    };

    User signUp()
    {
        const Answer answer
            = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
                R"({"returnSecureToken":true})");
        const QJsonObject user = answer.body.toObject();
        EXPECT_EQ(answer.status, 200);
        return User {user["localId"].toString(), user["idToken"].toString()};
    }

    static QString target(const QString &path, const User &user)
    {
        return path + ".json?ns=" + databaseNamespace + "&auth=" + user.idToken;
    }

    QNetworkRequest request(const QString &path, const User &user) const
    {
        QNetworkRequest request(QUrl("http://" + host + target(path, user)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        return request;
    }

    QNetworkReply *listen(Host &host)
    {
        QNetworkRequest stream = request(host.record, host.user);
        stream.setRawHeader("Accept", "text/event-stream");
        return host.network->get(stream);
    }

    // Counts a reply once it is finished, keeping its status and body.
    void track(QNetworkReply *reply)
    {
        ++m_pending;
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            --m_pending;
            m_statuses.push_back(
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            m_bodies.push_back(reply->readAll());
            reply->deleteLater();
        });
    }

    bool allFinished()
    {
        return QTest::qWaitFor([&] { return m_pending == 0; }, burstTimeoutMilliseconds);
    }

    int m_pending = 0;
    std::vector<int> m_statuses;
    std::vector<QByteArray> m_bodies;
};

TEST_F(DevBackendUnderLoad, ClientsAtOnceLoseNoWriteAndEveryListenerHearsTheLast)
{
    std::vector<Host> all(hosts);
    const qint64 expiresAt = QDateTime::currentMSecsSinceEpoch() + recordLifetimeMilliseconds;
    for (int i = 0; i < hosts; ++i) {
        Host &h = all[i];
        h.user = signUp();
        h.record = QStringLiteral("/sessions/load%1").arg(i);
        h.network = std::make_unique<QNetworkAccessManager>();
        const QByteArray record = "{\"hostUid\":\"" + h.user.uid.toUtf8()
            + "\",\"expiresAt\":" + QByteArray::number(expiresAt) + ",\"status\":\"waiting\"}";
        ASSERT_EQ(send("PUT", target(h.record, h.user), record).status, 200);
        h.listener = listen(h);
        QObject::connect(h.listener, &QNetworkReply::readyRead, h.listener,
            [&h] { h.heard += h.listener->readAll(); });
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(
            all.begin(), all.end(), [](const Host &h) { return h.heard.contains("\"waiting\""); });
    }));

    // The burst: every host's writes, reads and stream churn at once, and strangers signing up.
    for (Host &h : all) {
        for (int k = 0; k < candidatesPerHost; ++k)
            track(h.network->post(request(h.record + "/candidates/host", h.user), envelope()));
        for (int k = 0; k < readsPerHost; ++k)
            track(h.network->get(request(h.record, h.user)));
        for (int k = 0; k < streamsOpenedAndDroppedPerHost; ++k) {
            QNetworkReply *stream = listen(h);
            QObject::connect(
                stream, &QNetworkReply::readyRead, stream, [stream] { stream->abort(); });
            track(stream);
        }
    }
    for (int k = 0; k < signUpsAlongside; ++k)
        track(network.post(QNetworkRequest(QUrl("http://" + host
                               + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k")),
            R"({"returnSecureToken":true})"));
    ASSERT_TRUE(allFinished()) << m_pending << " requests unanswered";
    for (std::size_t i = 0; i < m_statuses.size(); ++i) {
        // Dropped streams end without a status of their own once aborted.
        if (m_statuses[i] != 0) {
            EXPECT_EQ(m_statuses[i], 200) << m_bodies[i].toStdString();
        }
    }

    for (Host &h : all) {
        ASSERT_EQ(send("PATCH", target(h.record, h.user), R"({"status":"done"})").status, 200);
        const Answer record = send("GET", target(h.record, h.user));
        const QJsonObject candidates
            = record.body.toObject()["candidates"].toObject()["host"].toObject();
        EXPECT_EQ(candidates.size(), candidatesPerHost) << h.record.toStdString();
    }
    EXPECT_TRUE(waitFor([&] {
        return std::all_of(
            all.begin(), all.end(), [](const Host &h) { return h.heard.contains("\"done\""); });
    })) << "a listener did not hear the last write";
    // Every candidate its host wrote reached the host's own listener, each under its push id.
    for (const Host &h : all) {
        std::set<QByteArray> names;
        const QByteArray prefix = "\"path\":\"/candidates/host/";
        for (const QByteArray &line : h.heard.split('\n')) {
            const qsizetype at = line.indexOf(prefix);
            if (line.startsWith("data: ") && at >= 0) {
                const qsizetype start = at + prefix.size();
                names.insert(line.mid(start, line.indexOf('"', start) - start));
            }
        }
        EXPECT_EQ(names.size(), std::size_t(candidatesPerHost)) << h.record.toStdString();
    }
    for (Host &h : all)
        h.listener->abort();
}

} // namespace
