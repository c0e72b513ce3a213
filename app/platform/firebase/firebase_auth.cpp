/*
 * Holds the signed-in session and supplies ID tokens, renewing them over HTTP when they are due.
 * Signing in stores a session with a refresh time; idToken hands out the stored token until that
 * time and afterwards starts one refresh whose promise all waiting callers share. Sign-in and
 * sign-out can happen while a refresh is suspended, so the refresh checks on resuming that the
 * object, the promise and the session are still the ones it began with.
 */
#include "platform/firebase/firebase_auth.h"

#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_http.h"

#include <QCoro/QCoroFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace {

// Refresh this long before the announced expiry, or at half the lifetime when that is shorter.
constexpr qint64 refreshMarginSeconds = 5 * 60;

// Prefers the service's own text, nested as {"error":{"message":"..."}}, then the network error
// when no HTTP answer came, then a generic text with the status.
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
    // A lifetime of 3600 seconds gives a margin of 300 and a refresh after 3300; a lifetime of 400
    // gives 200 and 200. A missing or unreadable lifetime counts as 0, so the next idToken call
    // refreshes at once.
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
    // Checked before the session is stored, so a failed sign-in leaves the previous user in place.
    if (session.user.uid.isEmpty() || session.idToken.isEmpty())
        throw FirebaseError(QStringLiteral("Firebase Authentication sent no user."));
    m_session = session;
    // Detaches a refresh begun for the previous session, so later callers do not join it. That
    // refresh keeps its promise alive itself and still answers those already waiting.
    m_refresh.reset();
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
    if (!m_refresh) {
        // Stored before the refresh starts, so callers that arrive while it is suspended find it
        // and wait for the same future. The task returned by refresh is dropped; its outcome
        // travels through the promise.
        m_refresh = std::make_shared<TokenPromise>();
        m_refresh->start();
        refresh(m_refresh);
    }
    co_return co_await m_refresh->future();
}

QCoro::Task<> FirebaseAuth::refresh(std::shared_ptr<TokenPromise> done)
{
    // The object may be destroyed during the request, so no member is touched after it until this
    // pointer has been checked.
    QPointer<FirebaseAuth> self(this);
    const QString refreshToken = m_session->refreshToken;
    const QByteArray form
        = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
    std::optional<QJsonObject> answer;
    std::exception_ptr failure;
    // Catches everything, because a promise that is never finished would leave its callers
    // waiting.
    try {
        answer = co_await postForJson(
            m_endpoints.tokenUrl, form, QByteArrayLiteral("application/x-www-form-urlencoded"));
    } catch (...) {
        failure = std::current_exception();
    }
    // After a sign-out or new sign-in, m_refresh may be empty or belong to a newer refresh, which
    // must stay.
    if (self && m_refresh == done)
        m_refresh.reset();
    if (!self)
        failure = std::make_exception_ptr(FirebaseError(QStringLiteral("Signed out.")));
    if (failure) {
        done->setException(failure);
        done->finish();
        co_return;
    }
    // A sign-out or a new sign-in while this was under way wins.
    if (m_session && m_session->refreshToken == refreshToken) {
        m_session->idToken = answer->value("id_token").toString();
        // Keeps the old refresh token when the answer brings no new one.
        m_session->refreshToken = answer->value("refresh_token").toString(refreshToken);
        m_session->refreshAt = refreshTime(answer->value("expires_in"));
    }
    // After a sign-out the waiting callers get no token; after a new sign-in they get the new
    // session's token, not the one just received.
    done->addResult(m_session ? std::optional<QString>(m_session->idToken) : std::nullopt);
    done->finish();
}

void FirebaseAuth::signOut()
{
    if (!m_session)
        return;
    m_session.reset();
    m_refresh.reset();
    emit currentUserChanged();
}
