#pragma once

#include "platform/browser/browser_launcher.h"

#include <vector>

// Records the links it is asked to open and answers as told.
class FakeBrowserLauncher : public BrowserLauncher
{
public:
    QCoro::Task<std::optional<QString>> open(QUrl url) override
    {
        opened.push_back(std::move(url));
        co_return std::optional<QString>(failure);
    }

    // None: the link opens.
    std::optional<QString> failure;
    std::vector<QUrl> opened;
};
