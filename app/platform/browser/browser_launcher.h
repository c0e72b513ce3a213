#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <chrono>
#include <optional>

// Opens links in the system browser.
class BrowserLauncher
{
public:
    virtual ~BrowserLauncher() = default;
    // None when the system opened the link, else why it could not (a sentence to show).
    virtual QCoro::Task<std::optional<QString>> open(QUrl url) = 0;
};

// The desktop's default handler for the link's scheme. On Linux it waits a moment for the
// opener's answer, since a browser that refuses to start (as Chromium does for root) would
// otherwise fail without a word.
class SystemBrowserLauncher : public BrowserLauncher
{
public:
    // A browser still running after this long is taken as started.
    static constexpr std::chrono::milliseconds defaultVerdictTime {3000};

    explicit SystemBrowserLauncher(std::chrono::milliseconds verdictTime = defaultVerdictTime);

    QCoro::Task<std::optional<QString>> open(QUrl url) override;

private:
    std::chrono::milliseconds m_verdictTime;
};
