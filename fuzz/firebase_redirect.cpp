#include "fuzz_support.h"
#include "platform/firebase/firebase_http.h"

#include <QUrlQuery>

// A redirect's Location from a server the client does not control: the sign-in token follows
// only to where it may go (the same scheme and host, or https within the database's domain).
namespace {

constexpr auto token = "SIGNEDINTOKEN";

struct Origin
{
    QUrl from;
    QUrl databaseRoot;
    QString domain;
};

const Origin origins[] = {
    {QUrl("https://demo-x.firebaseio.com/sessions/abc.json?ns=demo-x&auth=SIGNEDINTOKEN"),
        QUrl("https://demo-x.firebaseio.com"), QStringLiteral("firebaseio.com")},
    {QUrl("https://demo-x.europe-west1.firebasedatabase.app/s.json?auth=SIGNEDINTOKEN"),
        QUrl("https://demo-x.europe-west1.firebasedatabase.app"),
        QStringLiteral("europe-west1.firebasedatabase.app")},
    {QUrl("http://127.0.0.1:9000/sessions/abc.json?ns=demo-x&auth=SIGNEDINTOKEN"),
        QUrl("http://127.0.0.1:9000?ns=demo-x"), QString()},
    {QUrl("https://db.example.github.io/a.json?auth=SIGNEDINTOKEN"),
        QUrl("https://db.example.github.io"), QString()},
};

bool mayReceiveToken(const Origin &origin, const QUrl &target)
{
    // A trailing dot names the same host (its fully qualified form).
    QString host = target.host().toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    if (target.scheme() == origin.from.scheme() && host == origin.from.host().toLower())
        return true;
    return target.scheme() == QLatin1String("https") && !origin.domain.isEmpty()
        && (host == origin.domain || host.endsWith('.' + origin.domain));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const Origin &origin = origins[data[0] % std::size(origins)];
    const QByteArray location = fuzzByteArray(data + 1, size - 1);
    const QUrl target = redirectTarget(origin.from, location, origin.databaseRoot);
    const bool locationNamesToken
        = location.contains(token) || QByteArray::fromPercentEncoding(location).contains(token);
    const QString targetText = QUrl::fromPercentEncoding(target.toEncoded());
    if (!locationNamesToken && targetText.contains(QLatin1String(token)))
        FUZZ_CHECK(mayReceiveToken(origin, target));
    // The namespace always goes along.
    if (origin.from.hasQuery() && QUrlQuery(origin.from).hasQueryItem("ns"))
        FUZZ_CHECK(QUrlQuery(target).hasQueryItem("ns") || target.query().contains("ns="));
    return 0;
}
