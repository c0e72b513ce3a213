/*
 * Sends single HTTP requests and computes where a redirect leads. Network failures and HTTP errors
 * come back as data in the answer, so callers decide what to throw. Redirects are not followed
 * here: the caller passes the Location header to redirectTarget, which carries the query over and
 * drops the auth parameter when the new host may not receive it.
 */
#include "platform/firebase/firebase_http.h"

#include <QBuffer>
#include <QHostAddress>
#include <libpsl.h>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace {

// Long enough for a slow mobile link, short enough that a dead server is reported.
constexpr int requestTimeoutMilliseconds = 30000;
constexpr auto tokenParameter = "auth";

// The awaiting coroutine may resume from the reply's own finished signal, where deleting the reply
// at once would destroy an object still in use.
struct LaterDeleter
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

struct PublicSuffixListDeleter
{
    void operator()(psl_ctx_t *list) const { psl_free(list); }
};

// Lower case, in its ASCII form, without the trailing dot of an absolute name.
QString comparableHost(const QUrl &url)
{
    QString host = url.host(QUrl::EncodeUnicode).toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host;
}

// Whether names below domain may belong to anyone (com, co.uk, github.io), by the system's
// Public Suffix List, or the list compiled into the library when the system has none. Without
// either every domain counts as public, which keeps the token on the configured host alone.
bool isPublicSuffix(const QString &domain)
{
    // Loaded on first use and kept for the life of the process.
    static const std::unique_ptr<psl_ctx_t, PublicSuffixListDeleter> systemList(
        psl_latest(nullptr));
    const psl_ctx_t *list = systemList ? systemList.get() : psl_builtin();
    return !list || psl_is_public_suffix2(list, domain.toUtf8().constData(), PSL_TYPE_ANY) != 0;
}

// Decides whether the token may follow a redirect. Staying on the same scheme and host is enough,
// which covers a plain-http emulator; any other target needs https and a host related to the
// configured database.
bool mayCarryToken(const QUrl &from, const QUrl &target, const QUrl &databaseRoot)
{
    const QString host = comparableHost(target);
    if (target.scheme() == from.scheme() && host == comparableHost(from))
        return true;
    if (target.scheme() != QLatin1String("https") || host.isEmpty())
        return false;
    const QString databaseHost = comparableHost(databaseRoot);
    if (host == databaseHost)
        return true;
    const qsizetype firstDot = databaseHost.indexOf(u'.');
    // A single label such as localhost, or an IP address, has no parent domain to share with other
    // hosts.
    if (firstDot < 0 || !QHostAddress(databaseHost).isNull())
        return false;
    // For db.example.com the domain is example.com, so x.example.com is accepted. For example.com
    // it is com, a public suffix, so only names below example.com itself are accepted.
    const QString domain = databaseHost.mid(firstDot + 1);
    if (isPublicSuffix(domain))
        return host.endsWith(u'.' + databaseHost);
    return host == domain || host.endsWith(u'.' + domain);
}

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
    // Qt must not follow redirects itself, or the token check in redirectTarget would be bypassed.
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
    // A missing status attribute converts to 0, the mark for no HTTP answer that callers test for.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.location = reply->rawHeader("Location");
    if (answer.status == 0)
        answer.errorString = reply->errorString();
    co_return answer;
}

// Merges the two queries, with the redirect's own parameters taking precedence. From
// ?ns=demo&auth=T to a Location with ?x=1 the result is x=1&ns=demo&auth=T, or x=1&ns=demo when
// the token may not go along. The filter also removes an auth parameter that the Location itself
// brings.
QUrl redirectTarget(const QUrl &from, const QByteArray &location, const QUrl &databaseRoot)
{
    QUrl target = from.resolved(QUrl::fromEncoded(location));
    const bool tokenGoes = mayCarryToken(from, target, databaseRoot);
    const auto allowed = [tokenGoes](const QString &key) {
        return tokenGoes || key != QLatin1String(tokenParameter);
    };
    QStringList items;
    QStringList keys;
    // Works on the encoded text, so an escaped '&' inside a value does not split it and the items
    // can be joined again unchanged.
    for (const QString &item : target.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
        const QString key = item.section(u'=', 0, 0);
        if (allowed(key)) {
            items.append(item);
            keys.append(key);
        }
    }
    for (const QString &item : from.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
        const QString key = item.section(u'=', 0, 0);
        // Only names from the target are in keys, so a parameter repeated in the original address
        // keeps all its occurrences.
        if (allowed(key) && !keys.contains(key))
            items.append(item);
    }
    target.setQuery(items.join(u'&'), QUrl::StrictMode);
    return target;
}
