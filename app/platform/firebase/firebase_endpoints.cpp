/*
 * Works out the addresses for sign-up, token refresh and the database from the app's options and
 * the emulator variables. Auth and database are decided separately, so one can use an emulator
 * while the other uses production. The database namespace is derived before its host is chosen,
 * because an emulator host replaces the configured URL but still needs the namespace taken from
 * it.
 */
#include "platform/firebase/firebase_endpoints.h"

#include <QUrlQuery>
#include <stdexcept>

namespace {

constexpr auto authEmulatorVariable = "FIREBASE_AUTH_EMULATOR_HOST";
constexpr auto databaseEmulatorVariable = "FIREBASE_DATABASE_EMULATOR_HOST";
constexpr auto signUpPath = "/identitytoolkit.googleapis.com/v1/accounts:signUp";
constexpr auto tokenPath = "/securetoken.googleapis.com/v1/token";
// Host names with fewer labels (localhost, an address) carry no namespace.
constexpr qsizetype minimumLabelsForNamespace = 3;

QString emulatorHost(const QProcessEnvironment &environment, const char *variable)
{
    const QString value = environment.value(QString::fromLatin1(variable)).trimmed();
    if (value.contains(QLatin1String("//")) || value.contains(u'/'))
        throw std::runtime_error(std::string(variable) + " must be host:port, without a scheme.");
    return value;
}

QUrl withKey(const QString &base, const QString &path, const QString &apiKey)
{
    QUrl url(base + path);
    url.setQuery(QUrlQuery {{QStringLiteral("key"), apiKey}});
    return url;
}

} // namespace

FirebaseEndpoints FirebaseEndpoints::resolve(
    const FirebaseOptions &options, const QProcessEnvironment &environment)
{
    FirebaseEndpoints endpoints;
    const QString authHost = emulatorHost(environment, authEmulatorVariable);
    // The emulator keeps the production host name as the first path segment.
    const QString authBase = authHost.isEmpty() ? QStringLiteral("https://")
                                                : QStringLiteral("http://") + authHost + u'/';
    const QString signUp = QString::fromLatin1(signUpPath).mid(1);
    const QString token = QString::fromLatin1(tokenPath).mid(1);
    endpoints.signUpUrl = withKey(authBase, signUp, options.apiKey);
    endpoints.tokenUrl = withKey(authBase, token, options.apiKey);

    const QUrl databaseUrl(options.databaseURL);
    // The first source that yields a namespace wins: an explicit ns parameter, the first host
    // label, then the project id. The host demo.firebaseio.com gives demo; localhost with project
    // p1 gives p1-default-rtdb.
    QString ns = QUrlQuery(databaseUrl).queryItemValue(QStringLiteral("ns"));
    const QStringList labels = databaseUrl.host().split(u'.');
    if (ns.isEmpty() && labels.size() >= minimumLabelsForNamespace)
        ns = labels.first().toLower();
    if (ns.isEmpty())
        ns = options.projectId + QStringLiteral("-default-rtdb");

    const QString databaseHost = emulatorHost(environment, databaseEmulatorVariable);
    if (!databaseHost.isEmpty()) {
        endpoints.databaseRoot = QUrl(QStringLiteral("http://") + databaseHost);
        endpoints.databaseNamespace = ns;
    } else {
        // Path and query are removed because locationUrl sets its own. With https the namespace
        // stays empty, so no ns parameter is sent.
        endpoints.databaseRoot
            = databaseUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        // A plain-http database URL is an emulator itself, addressed by its namespace.
        if (databaseUrl.scheme() == QLatin1String("http"))
            endpoints.databaseNamespace = ns;
    }
    return endpoints;
}
