#include "domain/share_link.h"

#include <gtest/gtest.h>

namespace {

const QString id = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE");

struct LinkCase
{
    const char *name;
    QString text;
    bool accepted;
};

void PrintTo(const LinkCase &c, std::ostream *out)
{
    *out << c.name;
}

class ShareLinkParse : public ::testing::TestWithParam<LinkCase>
{};

TEST_P(ShareLinkParse, AcceptsExactlyWellFormedLinks)
{
    const LinkCase &c = GetParam();
    const auto link = ShareLink::tryParse(c.text);
    EXPECT_EQ(link.has_value(), c.accepted) << qPrintable(c.text);
    if (link) {
        // Kept as parsed: no surrounding white space; only the scheme's letter case may change.
        EXPECT_EQ(link->uri().toString().compare(c.text.trimmed(), Qt::CaseInsensitive), 0);
        EXPECT_EQ(link->uri().path(), QUrl(c.text.trimmed()).path());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareLinkParse,
    ::testing::Values(
        LinkCase{"LanUrl", "http://192.168.1.20:49152/s/" + id, true},
        LinkCase{"SurroundingWhiteSpace", "  \thttp://192.168.1.20:49152/s/" + id + "\r\n ", true},
        LinkCase{"CapitalScheme", "HTTP://192.168.1.20:49152/s/" + id, true},
        LinkCase{"Https", "https://share.example/s/" + id, true},
        LinkCase{"QueryAdded", "http://192.168.1.20:49152/s/" + id + "?from=qr", true},
        LinkCase{"FragmentAdded", "http://192.168.1.20:49152/s/" + id + "#top", true},
        LinkCase{"LeadingSegments", "https://example.com/a/b/s/" + id, true},
        LinkCase{"ApplicationLink", "taviloshare://connect/s/" + id, true},
        LinkCase{"ApplicationLinkCapitals", "TaviloShare://connect/s/" + id, true},
        LinkCase{"TrailingSlash", "http://192.168.1.20:49152/s/" + id + "/", false},
        LinkCase{"Id42", "http://192.168.1.20:49152/s/" + id.left(42), false},
        LinkCase{"Id44", "http://192.168.1.20:49152/s/" + id + "A", false},
        LinkCase{"IdWithEquals", "http://192.168.1.20:49152/s/" + id.left(42) + "=", false},
        LinkCase{"IdWithPlus", "http://192.168.1.20:49152/s/" + id.left(42) + "+", false},
        LinkCase{"IdWithSlash", "http://192.168.1.20:49152/s/" + id.left(20) + "/" + id.left(22),
                 false},
        LinkCase{"IdWithEncodedSlash",
                 "http://192.168.1.20:49152/s/" + id.left(20) + "%2F" + id.left(22), false},
        LinkCase{"CapitalS", "http://192.168.1.20:49152/S/" + id, false},
        LinkCase{"WrongSegment", "http://192.168.1.20:49152/x/" + id, false},
        LinkCase{"OnlyId", "http://192.168.1.20:49152/" + id, false},
        LinkCase{"FtpScheme", "ftp://192.168.1.20/s/" + id, false},
        LinkCase{"FileScheme", "file:///s/" + id, false},
        LinkCase{"BareId", id, false},
        LinkCase{"NoScheme", "/s/" + id, false},
        LinkCase{"HostWithoutScheme", "192.168.1.20:49152/s/" + id, false},
        LinkCase{"Empty", "", false},
        LinkCase{"Blank", "   \n", false},
        LinkCase{"Unparseable", "http://[::1/s/" + id, false},
        LinkCase{"SpaceInside", "http://192.168.1.20:49152/s/ " + id, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
