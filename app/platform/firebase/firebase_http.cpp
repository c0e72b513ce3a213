#include "platform/firebase/firebase_http.h"

#include <QBuffer>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace {

// Long enough for a slow mobile link, short enough that a dead server is reported.
constexpr int requestTimeoutMilliseconds = 30000;
constexpr auto tokenParameter = "auth";

struct LaterDeleter
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HttpAnswer::isRedirect() const
{
    return isRedirectStatus(status);
}

QNetworkRequest firebaseRequest(const QUrl &url, int transferTimeoutMilliseconds)
{
    QNetworkRequest request(url);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMilliseconds);
    return request;
}

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager &network, QByteArray method, QUrl url,
    QByteArray contentType, std::optional<QByteArray> body)
{
    QNetworkRequest request = firebaseRequest(url, requestTimeoutMilliseconds);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(body
            ? network.sendCustomRequest(request, method, *body)
            : network.sendCustomRequest(request, method));
    co_await reply.get();

    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.location = reply->rawHeader("Location");
    if (answer.status == 0)
        answer.errorString = reply->errorString();
    co_return answer;
}

QUrl redirectTarget(const QUrl &from, const QByteArray &location)
{
    QUrl target = from.resolved(QUrl::fromEncoded(location));
    // The ID token goes only where the request was going: another host or scheme (plain http
    // included) must not see it, even when the Location names it.
    const bool sameOrigin = target.scheme() == from.scheme()
        && target.host().compare(from.host(), Qt::CaseInsensitive) == 0;
    const auto allowed = [sameOrigin](const QString &key) {
        return sameOrigin || key != QLatin1String(tokenParameter);
    };
    QStringList items;
    QStringList keys;
    for (const QString &item : target.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
        const QString key = item.section(u'=', 0, 0);
        if (allowed(key)) {
            items.append(item);
            keys.append(key);
        }
    }
    for (const QString &item : from.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
        const QString key = item.section(u'=', 0, 0);
        if (allowed(key) && !keys.contains(key))
            items.append(item);
    }
    target.setQuery(items.join(u'&'), QUrl::StrictMode);
    return target;
}
