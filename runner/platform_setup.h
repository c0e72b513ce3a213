#pragma once

#include <memory>

class QWindow;

// What the runner does for its platform around Qt: before the application object exists, and once
// the main window does. Lives for the whole run, longer than the application object.
class PlatformSetup
{
public:
    // May hand Qt other arguments; they live as long as this object.
    PlatformSetup(int &argc, char **&argv);
    ~PlatformSetup();
    PlatformSetup(const PlatformSetup &) = delete;
    PlatformSetup &operator=(const PlatformSetup &) = delete;

    // Called once the main window is complete, before it is shown.
    void prepareWindow(QWindow &window);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
