/*
 * Converts between a join link and its two parts, a session identifier and a key. Parsing goes
 * from the trimmed text through URL validation and the split of the fragment to the tolerant
 * Base64 decoder, and any failure gives none. The constructor applies the same pattern and length
 * checks but throws, so both ways of making a token follow one rule. uri() writes the form that
 * tryParse() reads.
 */
#include "domain/internet_join_token.h"

#include "build_settings.h"
#include "domain/errors.h"
#include "domain/secure_token.h"

#include <QRegularExpression>

namespace {

constexpr int base64QuantumChars = 4;
constexpr int percentEscapeDigits = 2;

const QRegularExpression &sessionIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
    return pattern;
}

bool isUrlSafeBase64Char(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_';
}

// Gives -1 for anything but a hexadecimal digit; callers must test for it before combining digits.
int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

InternetJoinToken::InternetJoinToken(QString sessionId, QByteArray secret)
    : m_sessionId(std::move(sessionId))
    , m_secret(std::move(secret))
{
    // The checks read the members because the parameters have already been moved from.
    if (!sessionIdPattern().match(m_sessionId).hasMatch())
        throw InvalidArgumentError(
            QStringLiteral("Must be 22 base64url characters"), QStringLiteral("sessionId"));
    if (m_secret.size() != secretBytes)
        throw InvalidArgumentError(QStringLiteral("Must be 32 bytes"), QStringLiteral("secret"));
}

std::optional<InternetJoinToken> InternetJoinToken::tryParse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (!QUrl(trimmed, QUrl::StrictMode).isValid())
        return std::nullopt;
    // The fragment is taken as written: QUrl would decode escapes of unreserved characters.
    const qsizetype hash = trimmed.indexOf(QLatin1Char('#'));
    if (hash < 0)
        return std::nullopt;
    // Neither part's alphabet contains a dot, so a second dot means the fragment is malformed.
    const QStringList parts = trimmed.mid(hash + 1).split(QLatin1Char('.'));
    if (parts.size() != 2 || !sessionIdPattern().match(parts.first()).hasMatch())
        return std::nullopt;
    const std::optional<QByteArray> secret = decodeBase64UrlTolerant(parts.last());
    if (!secret || secret->size() != secretBytes)
        return std::nullopt;
    // The tests above mirror the constructor's, which keeps it from throwing here; a rule added
    // there needs its counterpart above.
    return InternetJoinToken(parts.first(), *secret);
}

QUrl InternetJoinToken::uri() const
{
    const QString host = QString::fromUtf8(
        buildsettings::joinPageHost.data(), qsizetype(buildsettings::joinPageHost.size()));
    return QUrl(QStringLiteral("https://") + host + QStringLiteral("/join#") + m_sessionId
            + QLatin1Char('.') + base64UrlUnpadded(m_secret),
        QUrl::StrictMode);
}

std::optional<QByteArray> decodeBase64UrlTolerant(const QString &text)
{
    // Empty text decodes to an empty array, not to none; tryParse() then refuses it by its length.
    QByteArray normalized;
    normalized.reserve(text.size());
    int padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (c == '%') {
            // Both digits must exist: in "A%3" the escape starts at 1, and 1 + 2 reaches the size
            // 3, so it is refused.
            if (i + percentEscapeDigits >= text.size())
                return std::nullopt;
            const int high = hexValue(text.at(i + 1));
            const int low = hexValue(text.at(i + 2));
            if (high < 0 || low < 0)
                return std::nullopt;
            // The decoded character passes through the same tests as a literal one: "%2B" gives 2
            // * 16 + 11 = 43, a "+", stored as "-". "%25" gives "%", which is refused and not
            // decoded again.
            c = char32_t(high * 16 + low);
            i += percentEscapeDigits;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        // Padding can only end the text.
        if (padding > 0)
            return std::nullopt;
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
        else if (!isUrlSafeBase64Char(c))
            return std::nullopt;
        normalized.append(char(c));
    }
    // Four characters carry three bytes; a single one left over holds just 6 bits, too few for a
    // byte.
    const int remainder = int(normalized.size() % base64QuantumChars);
    if (remainder == 1)
        return std::nullopt;
    // A 32-byte key takes 43 characters, which leaves 3 over, so one "=" is expected; either none
    // or exactly one is accepted.
    const int expectedPadding = remainder == 0 ? 0 : base64QuantumChars - remainder;
    if (padding != 0 && padding != expectedPadding)
        return std::nullopt;
    normalized.append(expectedPadding, '=');
    auto decoded = QByteArray::fromBase64Encoding(
        normalized, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}
