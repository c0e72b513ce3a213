#pragma once

#include <QString>
#include <chrono>
#include <optional>

// Starts GStreamer once for the process and, in the background, prepares the WebRTC stack so
// that the first connection does not wait for its certificate. Returns the reason when it
// cannot start; the application still runs, and Internet mode fails where it is used.
std::optional<QString> initializeMediaFramework();

// Lets the background preparation end before the process exits (at most limit): its
// certificate is made on a GStreamer thread, which crashes when the exit tears down the crypto
// library under it. For programs that may exit within a second of starting, as a window
// closed at once or a refused command does.
void waitForMediaFrameworkWarmUp(std::chrono::milliseconds limit);

// How long an exiting program waits for that preparation.
inline constexpr std::chrono::seconds mediaFrameworkWarmUpLimit {10};
