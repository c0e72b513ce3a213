/*
 * Recognises a share link by its scheme and the last two segments of its path. The constructor is
 * private and called only after these checks, so a ShareLink stands for a link that passed them.
 */
#include "domain/share_link.h"

#include <QRegularExpression>

namespace {

// 43 is the length of ShareSession::idByteCount, 32 bytes, in unpadded Base64; the two must change
// together.
const QRegularExpression &sessionIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern;
}

// Segments are split on the encoded path, then decoded, so an encoded "/" stays inside its
// segment.
QStringList decodedPathSegments(const QUrl &uri)
{
    QString path = uri.path(QUrl::FullyEncoded);
    // Without this, "/s/x" would split into an empty first segment as well.
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return {};
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString &segment : segments)
        segment = QUrl::fromPercentEncoding(segment.toUtf8());
    return segments;
}

} // namespace

bool ShareLink::isSessionId(const QString &text)
{
    return sessionIdPattern().match(text).hasMatch();
}

std::optional<ShareLink> ShareLink::tryParse(const QString &text)
{
    const QUrl uri(text.trimmed(), QUrl::StrictMode);
    if (!uri.isValid())
        return std::nullopt;
    const QString scheme = uri.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")
        && scheme != QLatin1String("taviloshare"))
        return std::nullopt;
    const QStringList segments = decodedPathSegments(uri);
    // The size test must come first, as it guards the index. Leading segments are ignored, while a
    // trailing "/" leaves an empty last segment and fails.
    if (segments.size() < 2 || segments.at(segments.size() - 2) != QLatin1String("s")
        || !isSessionId(segments.last()))
        return std::nullopt;
    return ShareLink(uri);
}
