#include "platform_setup.h"
#include "windows/com_apartment.h"
#include "windows/command_line.h"
#include "windows/console_attach.h"
#include "windows/title_bar_theme.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Follows the user's title-bar setting while the program runs: Windows tells every top-level
// window when the colourisation changes, which is also when that setting may have changed.
class TitleBarThemeFilter final : public QAbstractNativeEventFilter
{
public:
    explicit TitleBarThemeFilter(HWND window)
        : m_window(window)
    {
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        const auto *msg = static_cast<const MSG *>(message);
        if (eventType == "windows_generic_MSG" && msg->hwnd == m_window
            && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED)
            applyTitleBarTheme(m_window);
        return false;
    }

private:
    HWND m_window;
};

} // namespace

struct PlatformSetup::State
{
    ComApartment comApartment;
    std::vector<std::string> arguments;
    std::vector<char *> argv;
    std::unique_ptr<TitleBarThemeFilter> titleBarFilter;
};

PlatformSetup::PlatformSetup(int &argc, char **&argv)
{
    // Before anything could write to the standard streams.
    attachConsole();
    m_state = std::make_unique<State>();

    // Qt reads narrow arguments in the process code page, which the manifest makes UTF-8.
    m_state->arguments.emplace_back(argc > 0 ? argv[0] : "nimbrel");
    for (std::string &argument : commandLineArguments(GetCommandLineW()))
        m_state->arguments.push_back(std::move(argument));
    for (std::string &argument : m_state->arguments)
        m_state->argv.push_back(argument.data());
    m_state->argv.push_back(nullptr);
    argc = static_cast<int>(m_state->arguments.size());
    argv = m_state->argv.data();
}

PlatformSetup::~PlatformSetup() = default;

void PlatformSetup::prepareWindow(QWindow &window)
{
    // winId() creates the native window, still hidden, so the first frame has the right title bar.
    const auto handle = reinterpret_cast<HWND>(window.winId());
    applyTitleBarTheme(handle);
    m_state->titleBarFilter = std::make_unique<TitleBarThemeFilter>(handle);
    QCoreApplication::instance()->installNativeEventFilter(m_state->titleBarFilter.get());
}
