#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

// Opens links in the system browser.
class BrowserLauncher
{
public:
    virtual ~BrowserLauncher() = default;
    // True when the system could open the link in its default way, false otherwise.
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

// The desktop's default handler for the link's scheme.
class SystemBrowserLauncher : public BrowserLauncher
{
public:
    QCoro::Task<bool> open(QUrl url) override;
};
