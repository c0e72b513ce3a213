#pragma once

#include "platform/http/http_message.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>
#include <string_view>

// A percent sign not followed by two hexadecimal digits.
class FormSyntaxError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Bytes that are not UTF-8, directly or through percent escapes.
class FormEncodingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The bytes as text, or none when they are not valid UTF-8.
std::optional<QString> decodeUtf8Strictly(std::string_view bytes);

// The segments of a request path, each percent-decoded: "/s/x/" gives "s", "x" and "".
// A segment whose escapes do not decode stays as written, so it matches no route.
QStringList requestPathSegments(std::string_view path);

// Form decoding (HTML forms and query strings): pairs separated by "&", name and value split
// at the first "=", "+" read as a space, percent escapes as UTF-8; the last value of a
// repeated name counts. Throws FormSyntaxError or FormEncodingError.
QHash<QString, QString> parseFormFields(std::string_view text);

// A query parameter of the request; none when absent. Undecodable queries are malformed
// requests (MalformedRequestError).
std::optional<QString> queryParameter(const HttpRequest &request, const QString &name);

// The value of the first cookie of that name among the request's Cookie headers.
std::optional<std::string> firstCookie(const HttpRequest &request, std::string_view name);
