#include "platform/firebase/firebase_auth.h"

#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_http.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Refresh this long before the announced expiry, or at half the lifetime when that is shorter.
constexpr qint64 refreshMarginSeconds = 5 * 60;

QString authErrorMessage(const HttpAnswer &answer)
{
    const QJsonObject error
        = QJsonDocument::fromJson(answer.body).object().value("error").toObject();
    const QString message = error.value("message").toString();
    if (!message.isEmpty())
        return message;
    if (answer.status == 0)
        return answer.errorString;
    return QStringLiteral("Firebase Authentication answered HTTP %1.").arg(answer.status);
}

} // namespace

FirebaseAuth::FirebaseAuth(
    QNetworkAccessManager &network, FirebaseEndpoints endpoints, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_endpoints(std::move(endpoints))
{
}

std::optional<FirebaseUser> FirebaseAuth::currentUser() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->user;
}

QDateTime FirebaseAuth::refreshTime(const QJsonValue &expiresIn)
{
    // "expiresIn" is a string of seconds; accept a number too.
    const qint64 lifetime = expiresIn.isString() ? expiresIn.toString().toLongLong()
                                                 : static_cast<qint64>(expiresIn.toDouble());
    const qint64 margin = std::min(refreshMarginSeconds, lifetime / 2);
    return QDateTime::currentDateTimeUtc().addSecs(lifetime - margin);
}

QCoro::Task<QJsonObject> FirebaseAuth::postForJson(
    QUrl url, QByteArray body, QByteArray contentType)
{
    const HttpAnswer answer = co_await sendHttp(m_network, "POST", url, contentType, body);
    if (answer.status != 200)
        throw FirebaseError(authErrorMessage(answer), answer.status);
    const QJsonDocument document = QJsonDocument::fromJson(answer.body);
    if (!document.isObject())
        throw FirebaseError(
            QStringLiteral("Firebase Authentication sent an unreadable answer."), answer.status);
    co_return document.object();
}

QCoro::Task<FirebaseUser> FirebaseAuth::signInAnonymously()
{
    const QJsonObject answer = co_await postForJson(m_endpoints.signUpUrl,
        QByteArrayLiteral(R"({"returnSecureToken":true})"), QByteArrayLiteral("application/json"));
    Session session {FirebaseUser {answer.value("localId").toString()},
        answer.value("idToken").toString(), answer.value("refreshToken").toString(),
        refreshTime(answer.value("expiresIn"))};
    if (session.user.uid.isEmpty() || session.idToken.isEmpty())
        throw FirebaseError(QStringLiteral("Firebase Authentication sent no user."));
    m_session = session;
    emit currentUserChanged();
    co_return session.user;
}

QCoro::Task<std::optional<QString>> FirebaseAuth::idToken(bool forceRefresh)
{
    if (!m_session)
        co_return std::nullopt;
    // Copies: returning a member by name would move it out of the session.
    if (!forceRefresh && QDateTime::currentDateTimeUtc() < m_session->refreshAt)
        co_return std::optional<QString>(m_session->idToken);

    const QString refreshToken = m_session->refreshToken;
    const QByteArray form
        = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
    const QJsonObject answer = co_await postForJson(
        m_endpoints.tokenUrl, form, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // A sign-out or a new sign-in while this was under way wins.
    if (!m_session || m_session->refreshToken != refreshToken)
        co_return m_session ? std::optional<QString>(m_session->idToken) : std::nullopt;
    m_session->idToken = answer.value("id_token").toString();
    m_session->refreshToken = answer.value("refresh_token").toString(refreshToken);
    m_session->refreshAt = refreshTime(answer.value("expires_in"));
    co_return std::optional<QString>(m_session->idToken);
}

void FirebaseAuth::signOut()
{
    if (!m_session)
        return;
    m_session.reset();
    emit currentUserChanged();
}
