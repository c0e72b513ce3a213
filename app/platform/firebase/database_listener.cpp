/*
 * Keeps a server-sent event stream open on one database location and turns its events into value
 * and child signals. Each connection first awaits a token, then opens the stream; the bytes pass
 * through m_parser and m_folder before signals go out. Dropped connections are retried with
 * growing delays, while a refusal ends the listener through fail(). Receivers may cancel or
 * destroy the listener from a signal, so the code checks for both before going on.
 */
#include "platform/firebase/database_listener.h"

#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_http.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonObject>

namespace {

// The server sends keep-alive events, at undocumented intervals; silence longer than this
// means the connection is dead and is replaced.
constexpr int streamSilenceTimeoutMilliseconds = 120000;
// Reconnect delays double from the first to the last.
constexpr int firstRetryDelayMilliseconds = 250;
constexpr int lastRetryDelayMilliseconds = 30000;
// Bounds the shift in reconnectLater, so a long outage cannot overflow the delay.
constexpr int retryDoublingLimit = 8;

} // namespace

DatabaseListener::DatabaseListener(FirebaseDatabase &database, QStringList segments)
    : m_database(database)
    , m_segments(std::move(segments))
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { connectStream(false); });
    // Queued so that the creator can connect to the signals first; if the listener is destroyed
    // before then, the call is dropped.
    QMetaObject::invokeMethod(
        this, [this] { connectStream(false); }, Qt::QueuedConnection);
}

DatabaseListener::~DatabaseListener()
{
    cancel();
}

// Final, since nothing here clears m_canceled. A token request under way is not stopped;
// connectStream sees the flag when it resumes.
void DatabaseListener::cancel()
{
    m_canceled = true;
    m_retryTimer.stop();
    closeReply();
}

void DatabaseListener::closeReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // abort() emits finished at once. Clearing the member and disconnecting first keeps onFinished
    // from taking a deliberate close for a lost connection and scheduling a retry.
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

QCoro::Task<> DatabaseListener::connectStream(bool refreshToken)
{
    // The listener may be destroyed while the token is awaited, so self is tested before any
    // member is touched.
    QPointer<DatabaseListener> self(this);
    if (m_canceled)
        co_return;
    std::optional<QString> token;
    try {
        token = co_await m_database.auth().idToken(refreshToken);
    } catch (const FirebaseError &error) {
        if (!self || m_canceled)
            co_return;
        // Without an answer from the service the renewal may still succeed later.
        if (error.httpStatus() == 0)
            reconnectLater();
        else
            fail(error.message());
        co_return;
    }
    if (!self || m_canceled)
        co_return;
    // A new connection gets a full redirect allowance; openStream leaves the count alone because
    // it also follows the redirects.
    m_redirects = 0;
    openStream(m_database.locationUrl(m_segments, token));
}

void DatabaseListener::openStream(const QUrl &url)
{
    closeReply();
    m_url = url;
    // Part of an event left from the last connection must not be joined to the new stream's bytes.
    // m_folder is not reset and carries over.
    m_parser.reset();
    QNetworkRequest request = firebaseRequest(url, streamSilenceTimeoutMilliseconds);
    request.setRawHeader("Accept", "text/event-stream");
    request.setRawHeader("Cache-Control", "no-cache");
    m_reply = m_database.network().get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &DatabaseListener::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &DatabaseListener::onFinished);
}

void DatabaseListener::onReadyRead()
{
    // The body of any other status stays unread here, so that onFinished can take the error
    // message from it.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        return;
    const std::vector<SseEvent> events = m_parser.feed(m_reply->readAll());
    QPointer<DatabaseListener> self(this);
    for (const SseEvent &event : events) {
        handleEvent(event);
        // A receiver may have cancelled or destroyed this listener.
        if (!self || m_canceled || !m_reply)
            return;
    }
}

void DatabaseListener::handleEvent(const SseEvent &event)
{
    if (event.name == QLatin1String("put") || event.name == QLatin1String("patch")) {
        const auto data = firebasejson::fromJson(event.data);
        if (!data || !data->isObject())
            return;
        // Data arrived, so the connection works: the next retry delay starts from the shortest
        // again, and a later 401 may renew the token once more.
        m_failedAttempts = 0;
        m_renewedToken = false;
        const FoldedEvents folded = m_folder.apply(event.name, *data);
        // The value signal goes out before the child signals. The folded events are a local copy,
        // so only the listener itself needs checking between emits.
        QPointer<DatabaseListener> self(this);
        if (folded.value) {
            emit valueChanged(*folded.value);
            if (!self || m_canceled)
                return;
        }
        for (const ChildEvent &child : folded.children) {
            switch (child.kind) {
            case ChildEventKind::Added:
                emit childAdded(child.key, child.value);
                break;
            case ChildEventKind::Changed:
                emit childChanged(child.key, child.value);
                break;
            case ChildEventKind::Removed:
                emit childRemoved(child.key, child.value);
                break;
            }
            if (!self || m_canceled)
                return;
        }
    } else if (event.name == QLatin1String("cancel")) {
        const auto data = firebasejson::fromJson(event.data);
        const QString text = data && data->isString() ? data->toString() : QString();
        fail(text.isEmpty() ? QStringLiteral("Permission denied") : text);
    } else if (event.name == QLatin1String("auth_revoked")) {
        // The token expired or was revoked: renew it and listen again.
        closeReply();
        connectStream(true);
    }
}

void DatabaseListener::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Cleared before the branches below, which may open a new stream and store its reply here.
    m_reply = nullptr;
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    if (m_canceled)
        return;

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirectStatus(status)) {
        if (++m_redirects > maxRedirects) {
            fail(QStringLiteral("The database redirected the listen too many times."));
            return;
        }
        openStream(redirectTarget(
            m_url, reply->rawHeader("Location"), m_database.endpoints().databaseRoot));
        return;
    }
    // One renewal per working connection: a second 401 with no data in between falls through to
    // the next check and ends the listener.
    if (status == 401 && !m_renewedToken) {
        m_renewedToken = true;
        connectStream(true);
        return;
    }
    if (status >= 400 && status < 500) {
        fail(databaseErrorMessage(status, reply->readAll(), reply->errorString()));
        return;
    }
    // The stream ended, timed out, or never connected: try again, a little later each time.
    reconnectLater();
}

void DatabaseListener::reconnectLater()
{
    const int doublings = std::min(m_failedAttempts, retryDoublingLimit);
    // Gives 250, 500, 1000 ms and so on; the eighth attempt would wait 250 << 7 = 32000 ms and is
    // held to 30000.
    const int delay
        = std::min(firstRetryDelayMilliseconds << doublings, lastRetryDelayMilliseconds);
    ++m_failedAttempts;
    m_retryTimer.start(delay);
}

void DatabaseListener::fail(const QString &message)
{
    // Cancelled before the signal, so a receiver finds the listener already stopped. The receiver
    // may destroy it, so nothing may touch members after the emit.
    cancel();
    emit failed(message);
}
