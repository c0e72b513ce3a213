/*
 * Builds the REST address of a location and performs calls on it. Each call fetches a token from
 * the auth object, puts it in the query, follows redirects by hand and returns the body of a 2xx
 * answer, turning everything else into FirebaseError. A refused token leads to one more pass with
 * a forced refresh.
 */
#include "platform/firebase/firebase_database.h"

#include "platform/firebase/database_reference.h"
#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_http.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonDocument>
#include <QJsonObject>

// Status 0 means that no HTTP answer came, so only the network's text can explain the failure. A
// body without an error string, such as an HTML page, falls through to the generic text.
QString databaseErrorMessage(int status, const QByteArray &body, const QString &networkError)
{
    if (status == 0)
        return networkError;
    const QString message = QJsonDocument::fromJson(body).object().value("error").toString();
    if (!message.isEmpty())
        return message;
    return QStringLiteral("The database answered HTTP %1.").arg(status);
}

FirebaseDatabase::FirebaseDatabase(QNetworkAccessManager &network, FirebaseAuth &auth,
    FirebaseEndpoints endpoints, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_auth(auth)
    , m_endpoints(std::move(endpoints))
{
}

DatabaseReference FirebaseDatabase::ref(const QString &path)
{
    return DatabaseReference(this, firebasejson::splitPath(path));
}

QUrl FirebaseDatabase::locationUrl(const QStringList &path, const std::optional<QString> &idToken,
    const QList<std::pair<QString, QString>> &parameters) const
{
    QUrl url = m_endpoints.databaseRoot;
    QString encodedPath;
    // Encodes each segment by itself, so a slash inside one becomes %2F and does not start a new
    // level. The segments "a b" and "c" give /a%20b/c.json, and strict mode takes these escapes as
    // already encoded.
    for (const QString &segment : path)
        encodedPath += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    url.setPath(path.isEmpty() ? QStringLiteral("/.json") : encodedPath + QStringLiteral(".json"),
        QUrl::StrictMode);

    QStringList query;
    // Values are encoded here, so a '+', '&' or '=' inside one cannot be read as query syntax.
    // Keys go in as they are and must need no encoding.
    const auto add = [&query](const QString &key, const QString &value) {
        query.append(key + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    if (!m_endpoints.databaseNamespace.isEmpty())
        add(QStringLiteral("ns"), m_endpoints.databaseNamespace);
    if (idToken)
        add(QStringLiteral("auth"), *idToken);
    for (const auto &[key, value] : parameters)
        add(key, value);
    url.setQuery(query.join(u'&'), QUrl::StrictMode);
    return url;
}

QCoro::Task<QByteArray> FirebaseDatabase::call(QByteArray method, QStringList path,
    QList<std::pair<QString, QString>> parameters, std::optional<QByteArray> body)
{
    const QByteArray contentType = body ? QByteArrayLiteral("application/json") : QByteArray();
    HttpAnswer answer;
    // Runs at most twice: the flag is false on the first pass, and on the second it makes idToken
    // fetch a new token. The address is rebuilt each time, so the second pass starts again at the
    // configured host.
    for (bool retried = false;; retried = true) {
        const std::optional<QString> token = co_await m_auth.idToken(retried);
        QUrl url = locationUrl(path, token, parameters);
        answer = co_await sendHttp(m_network, method, url, contentType, body);
        // Each hop repeats the method and body unchanged. If the limit is reached, the last
        // redirect answer fails the 2xx check below and is thrown as an error.
        for (int hop = 0; answer.isRedirect() && hop < maxRedirects; ++hop) {
            url = redirectTarget(url, answer.location, m_endpoints.databaseRoot);
            answer = co_await sendHttp(m_network, method, url, contentType, body);
        }
        // An expired or revoked token: refresh it once and try again.
        if (answer.status == 401 && token && !retried)
            continue;
        break;
    }
    if (answer.status < 200 || answer.status >= 300)
        throw FirebaseError(
            databaseErrorMessage(answer.status, answer.body, answer.errorString), answer.status);
    co_return answer.body;
}
