#include "domain/share_link.h"
#include "domain/share_session.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

ShareSession newSession(std::chrono::milliseconds lifetime = 1h, bool passwordProtected = false)
{
    return ShareSession::create(lifetime, passwordProtected,
                                ShareSelection::fromOriginalFolder("/srv/share"));
}

TEST(ShareSession, IdentifierIsFortyThreeUrlSafeCharactersAndNeverRepeats)
{
    const QRegularExpression format("^[A-Za-z0-9_-]{43}$");
    constexpr int draws = 20000;
    QSet<QString> seen;
    QSet<QChar> alphabetSeen;
    for (int i = 0; i < draws; ++i) {
        const QString id = newSession().id();
        ASSERT_TRUE(format.match(id).hasMatch()) << qPrintable(id);
        seen.insert(id);
        for (const QChar ch : id)
            alphabetSeen.insert(ch);
    }
    EXPECT_EQ(seen.size(), draws);
    // Every one of the 64 characters turns up: the bytes are not drawn from a narrow range.
    EXPECT_EQ(alphabetSeen.size(), 64);
}

TEST(ShareSession, ExpiresExactlyOneLifetimeAfterCreation)
{
    const auto session = newSession(1h);
    EXPECT_EQ(session.createdAt().msecsTo(session.expiresAt()), 3600 * 1000);
    EXPECT_EQ(session.createdAt().timeSpec(), Qt::LocalTime);
}

TEST(ShareSession, StartsWithTheApplicationLinkForItsIdentifier)
{
    const auto session = newSession();
    EXPECT_EQ(session.shareUrl().toString(), "taviloshare://connect/s/" + session.id());
    const auto link = ShareLink::tryParse(session.shareUrl().toString());
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->uri(), session.shareUrl());
}

TEST(ShareSession, WithShareUrlChangesOnlyTheUrl)
{
    const auto session = newSession(15min, true);
    const QUrl lanUrl("http://192.168.1.20:49152/s/" + session.id());
    const auto published = session.withShareUrl(lanUrl);

    EXPECT_EQ(published.shareUrl(), lanUrl);
    EXPECT_EQ(published.id(), session.id());
    EXPECT_EQ(published.selection(), session.selection());
    EXPECT_EQ(published.createdAt(), session.createdAt());
    EXPECT_EQ(published.expiresAt(), session.expiresAt());
    EXPECT_EQ(published.passwordProtected(), session.passwordProtected());
    EXPECT_EQ(session.shareUrl().scheme(), "taviloshare");
}

} // namespace
