#pragma once

#include <QString>

#include <optional>

// Starts GStreamer once for the process. Returns the reason when it cannot start; the
// application still runs, and Internet mode fails where it is used.
std::optional<QString> initializeMediaFramework();
