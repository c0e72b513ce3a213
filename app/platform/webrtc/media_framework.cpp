#include "platform/webrtc/media_framework.h"

#include "platform/webrtc/gst_peer_connection.h"

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <gst/gst.h>
#include <memory>

namespace {

std::atomic<bool> warmingUp = false;

// The first offer of a process generates the DTLS certificate (up to seconds on a slow
// machine); one throwaway connection does that early, and later connections reuse it.
QCoro::Task<> warmUpWebRtc()
{
    warmingUp = true;
    try {
        std::unique_ptr<PeerConnection> connection = createGstPeerConnection({});
        connection->createDataChannel(QStringLiteral("warm-up"));
        const SessionDescription offer = co_await connection->createOffer();
        co_await connection->setLocalDescription(offer);
    } catch (const std::exception &) {
        // A stack that cannot even warm up fails again, visibly, when a share uses it.
    }
    warmingUp = false;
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

void waitForMediaFrameworkWarmUp(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!warmingUp || deadline.hasExpired())
            loop.quit();
    });
    poll.start(20);
    if (warmingUp)
        loop.exec();
}
