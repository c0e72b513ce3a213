#pragma once

#include <QString>
#include <optional>

// Starts GStreamer once for the process and, in the background, prepares the WebRTC stack so
// that the first connection does not wait for its certificate. Returns the reason when it
// cannot start; the application still runs, and Internet mode fails where it is used.
std::optional<QString> initializeMediaFramework();
