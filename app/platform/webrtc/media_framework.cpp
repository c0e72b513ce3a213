#include "platform/webrtc/media_framework.h"

#include <gst/gst.h>

std::optional<QString> initializeMediaFramework()
{
    GError *error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error))
        return std::nullopt;
    const QString reason = error ? QString::fromUtf8(error->message)
                                 : QStringLiteral("GStreamer could not be initialised");
    g_clear_error(&error);
    return reason;
}
