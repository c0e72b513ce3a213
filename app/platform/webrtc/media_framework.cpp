#include "platform/webrtc/media_framework.h"

#include "platform/webrtc/gst_peer_connection.h"

#include <QCoro/QCoroTask>
#include <gst/gst.h>
#include <memory>

namespace {

// The first offer of a process generates the DTLS certificate (up to seconds on a slow
// machine); one throwaway connection does that early, and later connections reuse it.
QCoro::Task<> warmUpWebRtc()
{
    try {
        std::unique_ptr<PeerConnection> connection = createGstPeerConnection({});
        connection->createDataChannel(QStringLiteral("warm-up"));
        const SessionDescription offer = co_await connection->createOffer();
        co_await connection->setLocalDescription(offer);
    } catch (const std::exception &) {
        // A stack that cannot even warm up fails again, visibly, when a share uses it.
    }
}

} // namespace

std::optional<QString> initializeMediaFramework()
{
    static std::optional<QString> failure = []() -> std::optional<QString> {
        GError *error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error)) {
            warmUpWebRtc();
            return std::nullopt;
        }
        const QString reason = error ? QString::fromUtf8(error->message)
                                     : QStringLiteral("GStreamer could not be initialised");
        g_clear_error(&error);
        return reason;
    }();
    return failure;
}
