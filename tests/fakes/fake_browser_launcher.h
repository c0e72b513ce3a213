#pragma once

#include "platform/browser/browser_launcher.h"

#include <vector>

// Records the links it is asked to open and answers as told.
class FakeBrowserLauncher : public BrowserLauncher
{
public:
    QCoro::Task<bool> open(QUrl url) override
    {
        opened.push_back(std::move(url));
        co_return answer;
    }

    bool answer = true;
    std::vector<QUrl> opened;
};
