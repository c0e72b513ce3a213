/*
 * Decodes the parts of a request that guests control: path segments, form and query fields, and
 * cookies. Text is cut at its separators first and percent-decoded after, so an escaped separator
 * stays part of a name or value. Decoding failures surface as FormSyntaxError or
 * FormEncodingError; requestPathSegments absorbs them, queryParameter turns them into
 * MalformedRequestError, and parseFormFields lets them through. Cookie values are not
 * percent-decoded at all.
 */
#include "services/lan/host_server_request.h"

#include "services/lan/host_server_share.h"

#include <QStringDecoder>

namespace {

// Gives -1 for a character that is no hexadecimal digit, which percentDecode tests for.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes to bytes, and "+" to a space where asked.
std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut off by the end of the text counts as a bad digit, so "%4" throws
            // instead of reading past the end.
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                throw FormSyntaxError("Invalid percent escape");
            // "%2F" gives 2 * 16 + 15 = 47, the byte of "/". The result may be one byte of a
            // longer UTF-8 sequence, so validity is checked only once all bytes are decoded.
            bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    return bytes;
}

QString decodeComponent(std::string_view text, bool plusIsSpace)
{
    const auto decoded = decodeUtf8Strictly(percentDecode(text, plusIsSpace));
    if (!decoded)
        throw FormEncodingError("Invalid UTF-8");
    return *decoded;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<QString> decodeUtf8Strictly(std::string_view bytes)
{
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would hold it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError() means something only after
    // this line.
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QStringList requestPathSegments(std::string_view path)
{
    if (path.starts_with('/'))
        path.remove_prefix(1);
    QStringList segments;
    if (path.empty())
        return segments;
    std::size_t start = 0;
    for (;;) {
        // Splitting the raw path keeps "a%2Fb" a single segment, decoded to "a/b". After a
        // trailing slash start equals the size, and the empty last segment is still added.
        const std::size_t end = path.find('/', start);
        const std::string_view raw = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Both form errors derive from runtime_error, so a bad escape and bad UTF-8 alike fall
        // back to the raw bytes.
        try {
            segments.append(decodeComponent(raw, false));
        } catch (const std::runtime_error &) {
            segments.append(QString::fromLatin1(raw.data(), qsizetype(raw.size())));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return segments;
}

namespace {

// The bytes of a form component, checked to be UTF-8.
std::string decodeFormBytes(std::string_view text)
{
    std::string bytes = percentDecode(text, true);
    if (!QByteArrayView(bytes).isValidUtf8())
        throw FormEncodingError("Invalid UTF-8");
    return bytes;
}

// Every pair of a form, decoded, in order; throws as parseFormFields does.
template<typename Visit> void forEachFormField(std::string_view text, Visit visit)
{
    std::size_t start = 0;
    // The last pair sets start to size + 1, which ends the loop. In "a=1&" start first equals the
    // size, giving an empty pair that is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        // A bare name counts as present with an empty value; "a=b=c" gives "a" and "b=c".
        if (equals == std::string_view::npos)
            visit(decodeFormBytes(pair), std::string());
        else
            visit(
                decodeFormBytes(pair.substr(0, equals)), decodeFormBytes(pair.substr(equals + 1)));
    }
}

} // namespace

QHash<QString, QString> parseFormFields(std::string_view text)
{
    QHash<QString, QString> fields;
    forEachFormField(text, [&](const std::string &name, const std::string &value) {
        // insert replaces an earlier value, which is how the last of a repeated name wins.
        fields.insert(QString::fromStdString(name), QString::fromStdString(value));
    });
    return fields;
}

std::optional<QString> queryParameter(const HttpRequest &request, const QString &name)
{
    // Asked for on every download, so no table of every field is built.
    const std::string wanted = name.toStdString();
    std::optional<std::string> found;
    try {
        // Goes on after a match: "a=1&a=2" must give "2", and a broken pair anywhere in the query
        // must refuse the request. The comparison is between UTF-8 bytes.
        forEachFormField(request.query(), [&](std::string field, std::string value) {
            if (field == wanted)
                found = std::move(value);
        });
    } catch (const std::runtime_error &) {
        throw MalformedRequestError("Undecodable query");
    }
    if (!found)
        return std::nullopt;
    return QString::fromStdString(*found);
}

std::optional<std::string> firstCookie(const HttpRequest &request, std::string_view name)
{
    for (const std::string_view header : request.headerValues("Cookie")) {
        std::size_t start = 0;
        while (start <= header.size()) {
            std::size_t end = header.find(';', start);
            if (end == std::string_view::npos)
                end = header.size();
            const std::string_view pair = trimmed(header.substr(start, end - start));
            start = end + 1;
            const std::size_t equals = pair.find('=');
            // Returns at once, so here the first match wins, unlike in forms. Names compare
            // case-sensitively, and a pair without "=" is passed over.
            if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
                return std::string(trimmed(pair.substr(equals + 1)));
        }
    }
    return std::nullopt;
}
