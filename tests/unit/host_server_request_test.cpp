/*
 * Checks the parsers that take a request apart: form bodies, path segments, query parameters and
 * cookies. They work on text alone and differ in how strict they are: a bad escape makes a form or
 * a query throw, while a path segment keeps it as written.
 */
#include "services/lan/host_server_request.h"
#include "services/lan/host_server_share.h"

#include <gtest/gtest.h>

namespace {

TEST(HostServerRequest, FormFieldsDecodeLikeABrowserPostsThem)
{
    struct Case
    {
        std::string_view body;
        QHash<QString, QString> fields;
    };
    // Pluses become spaces before %2B becomes a plus, or the two could not be told apart. A field
    // is split at its first equals sign, a name without one gets an empty value, empty fields are
    // skipped and the last of equal names wins.
    const Case cases[] = {
        {"", {}},
        {"password=secret", {{"password", "secret"}}},
        {"password=two+words%2B1", {{"password", "two words+1"}}},
        {"password=caf%C3%A9%20%F0%9F%94%91", {{"password", "caf\u00e9 \U0001F511"}}},
        {"password=a=b", {{"password", "a=b"}}},
        {"password=first&password=last", {{"password", "last"}}},
        {"password", {{"password", ""}}},
        {"&&password=x&", {{"password", "x"}}},
        {"a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseFormFields(c.body), c.fields) << c.body;

    // Cut-off or non-hex escapes are syntax errors, in names as well as in values.
    for (const std::string_view body : {"password=%", "password=%4", "password=%zz", "%G1=x"})
        EXPECT_THROW(parseFormFields(body), FormSyntaxError) << body;
    // Here the escapes are well formed but the bytes are not UTF-8: C3 announces a second byte
    // that never comes.
    for (const std::string_view body : {"password=%FF", "password=%C3", "password=\xff"})
        EXPECT_THROW(parseFormFields(body), FormEncodingError) << body;
}

TEST(HostServerRequest, PathSegmentsKeepEmptyPiecesAndDecodeEscapes)
{
    // A plus stays a plus in a path. A trailing slash leaves an empty last segment, so /s/abc/ and
    // /s/abc remain different.
    const std::pair<std::string_view, QStringList> cases[] = {
        {"/", {}},
        {"/s/abc", {"s", "abc"}},
        {"/s/abc/", {"s", "abc", ""}},
        {"//s/abc", {"", "s", "abc"}},
        {"/s/abc/download", {"s", "abc", "download"}},
        {"/s/%61bc", {"s", "abc"}},
        {"/s/a+b%20c", {"s", "a+b c"}},
        {"/s/%zz", {"s", "%zz"}},
        {"/s/%FF", {"s", "%FF"}},
    };
    for (const auto &[path, segments] : cases)
        EXPECT_EQ(requestPathSegments(path), segments) << path;
}

TEST(HostServerRequest, QueryParameterAndFirstCookie)
{
    HttpRequest request;
    request.target = "/s/x/download?path=docs%2Fa+b.txt&other=1";
    EXPECT_EQ(queryParameter(request, "path"), QString("docs/a b.txt"));
    EXPECT_EQ(queryParameter(request, "missing"), std::nullopt);
    request.target = "/s/x?path=%E0";
    EXPECT_THROW(queryParameter(request, "path"), MalformedRequestError);
    request.target = "/s/x";
    EXPECT_EQ(queryParameter(request, "path"), std::nullopt);
    // Read as a form: the last field of the name wins, names are decoded too, and a field that
    // does not decode spoils the whole query.
    request.target = "/s/x?path=a&p%61th=b&&other";
    EXPECT_EQ(queryParameter(request, "path"), QString("b"));
    request.target = "/s/x?path=a&other=%E0";
    EXPECT_THROW(queryParameter(request, "path"), MalformedRequestError);
    request.target = "/s/x?path=a&%zz=1";
    EXPECT_THROW(queryParameter(request, "path"), MalformedRequestError);

    // Header names match in any case and the first cookie wins, across headers too. A cookie's
    // name has to match whole, so tavilo finds nothing.
    request.headers = {{"Cookie", "theme=dark; tavilo_access=first; tavilo_access=second"},
        {"cookie", "tavilo_access=third"}};
    EXPECT_EQ(firstCookie(request, "tavilo_access"), "first");
    EXPECT_EQ(firstCookie(request, "theme"), "dark");
    EXPECT_EQ(firstCookie(request, "tavilo"), std::nullopt);
    // A header without the cookie does not end the search, and spaces around name and value are
    // dropped.
    request.headers = {{"Cookie", "other=1"}, {"Cookie", " tavilo_access = v "}};
    EXPECT_EQ(firstCookie(request, "tavilo_access"), "v");
}

} // namespace
