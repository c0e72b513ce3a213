#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

// Production may send a request on to another server; more hops than this is a loop.
inline constexpr int maxRedirects = 5;

// Whether an HTTP status sends the request on to the Location header's address.
bool isRedirectStatus(int status);

// One HTTP exchange as the Firebase client needs it: redirects are not followed, so that the
// caller can keep its query on the new address.
struct HttpAnswer
{
    // 0 when no HTTP answer came (refused, timed out, cut off).
    int status = 0;
    QByteArray body;
    QString errorString;
    QByteArray location;

    bool isRedirect() const;
};

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager &network, QByteArray method, QUrl url,
    QByteArray contentType, std::optional<QByteArray> body);

// The address a redirect points to, with every query item of `from` that it lacks: ns, and the
// ID token "auth" where the token may go; elsewhere it has no token at all, even when the
// Location names one. The token may go to the scheme and host it was already sent to, and over
// https to any host of the database's own domain: the parent domain of databaseRoot's host (its
// first name, the database's, taken off: x.firebaseio.com gives firebaseio.com), or the host
// alone when that parent is a public suffix (x.github.io, x.lan) or the host is an address.
QUrl redirectTarget(const QUrl &from, const QByteArray &location, const QUrl &databaseRoot);

// Common request settings: no automatic redirects, a transfer timeout.
QNetworkRequest firebaseRequest(const QUrl &url, int transferTimeoutMilliseconds);
