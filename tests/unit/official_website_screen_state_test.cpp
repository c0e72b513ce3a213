#include "screens/official_website_screen_state.h"

#include <QSignalSpy>
#include <QVariant>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Stands in for the web view: history, current address and reloads.
class FakeWebView : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant canGoBack MEMBER canGoBack)
    Q_PROPERTY(QUrl url MEMBER url)

public:
    QVariant canGoBack = false;
    QUrl url;
    int backCount = 0;
    int reloadCount = 0;

public slots:
    void goBack() { ++backCount; }
    void reload() { ++reloadCount; }
};

struct AddressCase
{
    const char *address;
    bool allowed;
};

class OfficialSiteRule : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(OfficialSiteRule, AllowsOnlyHttpsOnTheOfficialHost)
{
    const QUrl site(QStringLiteral("https://www.taviloshare.com/"));
    EXPECT_EQ(
        OfficialWebsiteScreenState::isAllowed(QUrl(QString::fromUtf8(GetParam().address)), site),
        GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OfficialSiteRule,
    ::testing::Values(AddressCase {"https://www.taviloshare.com/", true},
        AddressCase {"https://www.taviloshare.com/download/windows?ref=app#top", true},
        AddressCase {"https://www.taviloshare.com:8443/other", true},
        AddressCase {"HTTPS://WWW.TAVILOSHARE.COM/Caps", true},
        AddressCase {"http://www.taviloshare.com/", false},
        AddressCase {"https://taviloshare.com/", false},
        AddressCase {"https://www.taviloshare.com.example.org/", false},
        AddressCase {"https://example.org/?next=https://www.taviloshare.com/", false},
        AddressCase {"ftp://www.taviloshare.com/", false},
        AddressCase {"javascript:alert(1)", false}, AddressCase {"", false}));

TEST(OfficialWebsiteScreenState, OfficialSiteIsAnHttpsStartPage)
{
    const QUrl site = OfficialWebsiteScreenState::officialSite();
    EXPECT_EQ(site.scheme(), "https");
    EXPECT_EQ(site.path(), "/");
    EXPECT_TRUE(OfficialWebsiteScreenState::isAllowed(site));
}

TEST(OfficialWebsiteScreenState, RefusedNavigationRaisesTheNoticeForFourSeconds)
{
    OfficialWebsiteScreenState state;
    QSignalSpy notices(&state, &OfficialWebsiteScreenState::noticeRequested);
    QUrl allowed = OfficialWebsiteScreenState::officialSite().resolved(QUrl("/faq?x=1"));
    QUrl plainHttp = allowed;
    plainHttp.setScheme("http");

    EXPECT_TRUE(state.checkNavigation(allowed));
    EXPECT_EQ(notices.count(), 0);
    EXPECT_FALSE(state.checkNavigation(plainHttp));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), "External navigation was blocked for safety.");
    EXPECT_EQ(notices.at(0).at(1).toInt(), 4000);
}

TEST(OfficialWebsiteScreenState, BackGoesThroughTheViewsHistoryFirst)
{
    OfficialWebsiteScreenState state;
    FakeWebView view;
    state.viewCreated(&view);
    QSignalSpy closes(&state, &OfficialWebsiteScreenState::closeRequested);

    view.canGoBack = true;
    state.handleBack();
    state.handleBack();
    EXPECT_EQ(view.backCount, 2);
    EXPECT_EQ(closes.count(), 0);

    view.canGoBack = false;
    state.handleBack();
    EXPECT_EQ(view.backCount, 2);
    EXPECT_EQ(closes.count(), 1);
}

TEST(OfficialWebsiteScreenState, BackClosesWhenTheViewCannotAnswer)
{
    OfficialWebsiteScreenState state;
    QSignalSpy closes(&state, &OfficialWebsiteScreenState::closeRequested);
    state.handleBack();
    EXPECT_EQ(closes.count(), 1);

    FakeWebView view;
    view.canGoBack = QVariant();
    state.viewCreated(&view);
    state.handleBack();
    EXPECT_EQ(view.backCount, 0);
    EXPECT_EQ(closes.count(), 2);
}

TEST(OfficialWebsiteScreenState, HomeAndRefreshActOnTheViewOnlyOnceItExists)
{
    OfficialWebsiteScreenState state;
    state.goHome();
    state.refresh();
    EXPECT_FALSE(state.hasController());

    auto view = std::make_unique<FakeWebView>();
    view->url = QUrl("https://www.taviloshare.com/deep/page");
    state.viewCreated(view.get());
    state.goHome();
    EXPECT_EQ(view->url, OfficialWebsiteScreenState::officialSite());
    state.refresh();
    EXPECT_EQ(view->reloadCount, 1);

    // A view that is gone counts as none.
    view.reset();
    EXPECT_FALSE(state.hasController());
    state.goHome();
    state.refresh();
}

TEST(OfficialWebsiteScreenState, ProgressStartsAtZeroAndFollowsTheReports)
{
    OfficialWebsiteScreenState state;
    EXPECT_EQ(state.progress(), 0.0);
    QSignalSpy changed(&state, &OfficialWebsiteScreenState::progressChanged);

    state.reportProgress(35);
    EXPECT_DOUBLE_EQ(state.progress(), 0.35);
    state.reportProgress(100);
    EXPECT_DOUBLE_EQ(state.progress(), 1.0);
    state.reportProgress(100);
    EXPECT_EQ(changed.count(), 2);
    state.reportProgress(10);
    EXPECT_DOUBLE_EQ(state.progress(), 0.1);
}

} // namespace

#include "official_website_screen_state_test.moc"
