/*
 * Checks InternetJoinToken, which packs a session id and a 32-byte secret into the fragment of a
 * link, and the tolerant base64 decoder for keys. Parsing is strict about the id but forgiving
 * about how the key is written, while the constructor refuses malformed parts. Table-driven cases
 * cover the accepted and refused texts, and a round trip with random tokens ties building and
 * parsing together.
 */
#include "build_settings.h"
#include "domain/errors.h"
#include "domain/internet_join_token.h"
#include "domain/secure_token.h"

#include <gtest/gtest.h>

namespace {

constexpr int roundTripCount = 200;

// 22 characters, the unpadded base64url length of 16 bytes, with both special characters of that
// alphabet included.
const QString sessionId = QStringLiteral("AbCdEfGhIjKlMnOpQr-_09");

// 32 bytes whose unpadded base64url holds both "-" and "_", so "+" and "/" forms differ.
QByteArray secretBytes()
{
    QByteArray bytes;
    // The cast wraps the values to one byte: the first three are f8, 1d and 42, which encode as
    // "-B1C".
    for (int i = 0; i < InternetJoinToken::secretBytes; ++i)
        bytes.append(char(0xf8 + i * 37));
    return bytes;
}

QString key(const QByteArray &bytes = secretBytes())
{
    return base64UrlUnpadded(bytes);
}

// Gives the same key in the ordinary base64 alphabet, as a tool that does not know the URL form
// might write it.
QString standardAlphabet(QString text)
{
    return text.replace(QLatin1Char('-'), QLatin1Char('+'))
        .replace(QLatin1Char('_'), QLatin1Char('/'));
}

struct ParseCase
{
    const char *name;
    QString text;
    bool accepted;
};

// GoogleTest finds this by argument lookup and prints the short name in place of the raw bytes of
// the struct.
void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << c.name;
}

class JoinTokenParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(JoinTokenParse, AcceptsExactlyWellFormedTokens)
{
    const ParseCase &c = GetParam();
    const auto token = InternetJoinToken::tryParse(c.text);
    // Fatal, so that the values are compared only when presence matches what the case expects.
    ASSERT_EQ(token.has_value(), c.accepted) << qPrintable(c.text);
    if (token) {
        EXPECT_EQ(token->sessionId(), sessionId);
        EXPECT_EQ(token->secret(), secretBytes());
    }
}

const QString link = QStringLiteral("https://join.example/join#");

// Only the fragment counts, so scheme, host, path and query may differ. The id must be 22
// characters of the URL alphabet. The key of 32 bytes is 43 characters long, or 44 with its one
// "=", and may use either alphabet or percent escapes. Cutting it to 42 characters and adding "!"
// therefore keeps the length and spoils just the last character. The last case has a sound
// fragment but an unclosed bracket in the host, which makes the URL itself invalid. The names
// become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, JoinTokenParse,
    ::testing::Values(ParseCase {"JoinLink", link + sessionId + "." + key(), true},
        ParseCase {
            "SurroundingWhiteSpace", " \t\r\n" + link + sessionId + "." + key() + "\n ", true},
        ParseCase {"OtherHost",
            "http://elsewhere.test:8080/any/path?q=1#" + sessionId + "." + key(), true},
        ParseCase {"BareHash", "#" + sessionId + "." + key(), true},
        ParseCase {"PaddedKey", link + sessionId + "." + key() + "=", true},
        ParseCase {"StandardAlphabetKey", link + sessionId + "." + standardAlphabet(key()), true},
        ParseCase {"PercentEscapedKey",
            link + sessionId + "." + standardAlphabet(key()).replace("+", "%2B") + "%3D", true},
        ParseCase {"NoHash", sessionId + "." + key(), false},
        ParseCase {"EmptyFragment", link, false}, ParseCase {"Empty", "", false},
        ParseCase {"NoDot", link + sessionId + key(), false},
        ParseCase {"ThirdPart", link + sessionId + "." + key() + ".x", false},
        ParseCase {"EmptyKey", link + sessionId + ".", false},
        ParseCase {"Id21", link + sessionId.left(21) + "." + key(), false},
        ParseCase {"Id23", link + sessionId + "A." + key(), false},
        ParseCase {"IdWithPlus", link + sessionId.left(21) + "+." + key(), false},
        ParseCase {"IdWithSlash", link + sessionId.left(21) + "/." + key(), false},
        ParseCase {"IdWithEquals", link + sessionId.left(21) + "=." + key(), false},
        ParseCase {"IdWithPercentEscape", link + sessionId.left(20) + "%41." + key(), false},
        ParseCase {"Key31Bytes", link + sessionId + "." + key(secretBytes().left(31)), false},
        ParseCase {"Key33Bytes", link + sessionId + "." + key(secretBytes() + "x"), false},
        ParseCase {"KeyWrongPadding", link + sessionId + "." + key() + "==", false},
        ParseCase {"KeyPaddingInside",
            link + sessionId + "." + key().left(20) + "=" + key().mid(20), false},
        ParseCase {"KeyNotBase64", link + sessionId + "." + key().left(42) + "!", false},
        ParseCase {"KeyBadEscape", link + sessionId + "." + key().left(42) + "%zz", false},
        ParseCase {"KeyEscapedPercent", link + sessionId + "." + key().left(42) + "%25", false},
        ParseCase {"SpaceInside", link + sessionId + ". " + key(), false},
        ParseCase {"Unparseable", "http://[::1#" + sessionId + "." + key(), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JoinTokenUri, IsTheJoinPageWithTheTokenInTheFragment)
{
    const InternetJoinToken token(sessionId, secretBytes());
    const QString host = QString::fromUtf8(
        buildsettings::joinPageHost.data(), qsizetype(buildsettings::joinPageHost.size()));
    EXPECT_EQ(token.uri().toString(QUrl::FullyEncoded),
        "https://" + host + "/join#" + sessionId + "." + key());
    // Browsers do not send the fragment to the server, whereas a query would take the secret along
    // with the page request.
    EXPECT_FALSE(token.uri().hasQuery());
}

TEST(JoinTokenUri, ParsesBackToTheSameToken)
{
    for (int i = 0; i < roundTripCount; ++i) {
        // 16 random bytes give an id of the required 22 characters, and the fresh values of each
        // round vary the characters that go through the URL.
        const InternetJoinToken token(secureToken(16), secureRandomBytes(32));
        const auto parsed = InternetJoinToken::tryParse(token.uri().toString());
        ASSERT_TRUE(parsed.has_value()) << qPrintable(token.uri().toString());
        EXPECT_EQ(*parsed, token);
    }
}

TEST(JoinTokenConstruction, RefusesMalformedParts)
{
    // One character or one byte short is enough to be refused, as is a "+" in an id of the right
    // length.
    EXPECT_THROW(InternetJoinToken(sessionId.left(21), secretBytes()), InvalidArgumentError);
    EXPECT_THROW(InternetJoinToken(sessionId.left(21) + "+", secretBytes()), InvalidArgumentError);
    EXPECT_THROW(InternetJoinToken(sessionId, secretBytes().left(31)), InvalidArgumentError);
}

struct DecodeCase
{
    const char *text;
    std::optional<QByteArray> bytes;
};

TEST(TolerantBase64, RestoresPaddingAndRefusesWrongPadding)
{
    // Missing padding is restored: "YQ" lacks two signs and "YWI" one. Padding that is present
    // must be complete, so "YQ=" fails, as does the surplus sign in "YWJj=". Five characters
    // cannot encode whole bytes. "-_-_" and "+/+/" both stand for the values 62, 63, 62, 63, whose
    // 24 bits are fb ff bf. Escapes are undone first, in either letter case, and a cut-off one
    // such as "%3" is refused.
    const DecodeCase cases[] = {
        {"", QByteArray()},
        {"YQ", QByteArray("a")},
        {"YQ==", QByteArray("a")},
        {"YQ%3D%3D", QByteArray("a")},
        {"YWI", QByteArray("ab")},
        {"YWI=", QByteArray("ab")},
        {"YWJj", QByteArray("abc")},
        {"-_-_", QByteArray::fromHex("fbffbf")},
        {"+/+/", QByteArray::fromHex("fbffbf")},
        {"%2B%2f+/", QByteArray::fromHex("fbffbf")},
        {"YQ=", std::nullopt},
        {"YWJj=", std::nullopt},
        {"YWJjZ", std::nullopt},
        {"Y=Q=", std::nullopt},
        {"YW I=", std::nullopt},
        {"YQ%3", std::nullopt},
        {"YQ%2", std::nullopt},
    };
    for (const DecodeCase &c : cases)
        EXPECT_EQ(decodeBase64UrlTolerant(QString::fromLatin1(c.text)), c.bytes) << c.text;
}

} // namespace
