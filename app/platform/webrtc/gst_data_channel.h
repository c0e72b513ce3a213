#pragma once

#include "platform/webrtc/gst_callback_guard.h"
#include "platform/webrtc/peer_connection.h"

#include <QThread>

// The webrtc library of gst-plugins-bad marks its API unstable; 1.22 is the version we target.
#define GST_USE_UNSTABLE_API
#include <atomic>
#include <condition_variable>
#include <deque>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// webrtcbin's data channel. It is created on the thread where the channel appears (for an
// announced channel, webrtcbin's own thread, so that no early message is missed), connects
// its handlers at once and then belongs to the main thread, where every event is re-posted.
// Messages are sent by one sender thread per channel, in the order they were queued. The main
// thread never takes the channel's lock (a send may hold it for long while the peer is gone):
// the sender thread also closes the channel and keeps the buffered amount up to date.
class GstDataChannel final : public DataChannel
{
public:
    // Takes over one reference to channel.
    GstDataChannel(GstWebRTCDataChannel *channel, QThread *ownerThread);
    ~GstDataChannel() override;

    QString label() const override;
    DataChannelState state() const override { return m_state; }
    QCoro::Task<> sendText(const QString &text) override;
    QCoro::Task<> sendBinary(QByteArray message) override;
    quint64 bufferedAmount() const override;
    QCoro::Task<> close() override;

    // No handler runs for this channel any more once this returns (one already running on
    // GStreamer's thread is waited for); nothing is emitted afterwards.
    void disconnectHandlers();
    // The transport under the channel is gone (the peer vanished): the channel is closed.
    void markClosed();
    // Disconnects the handlers and stops the sender thread. A send blocked in the stack only
    // returns once the pipeline has stopped, so the connection stops it first. Safe to call
    // more than once.
    void shutdown();

private:
    struct SendJob;

    using Guard = GstCallbackGuard<GstDataChannel>;

    static void onReadyStateChanged(GObject *object, GParamSpec *pspec, gpointer guard);
    static void onMessageString(GstWebRTCDataChannel *channel, gchar *text, gpointer guard);
    static void onMessageData(GstWebRTCDataChannel *channel, GBytes *data, gpointer guard);
    static void onEnded(GstWebRTCDataChannel *channel, gpointer guard);
    static void onError(GstWebRTCDataChannel *channel, GError *error, gpointer guard);

    void postReadyState();
    void postState(DataChannelState state);
    void enqueue(std::unique_ptr<SendJob> job);
    bool senderIdle();
    void runSender();

    GstWebRTCDataChannel *m_channel;
    std::shared_ptr<Guard> m_guard = std::make_shared<Guard>(this);
    std::vector<gulong> m_handlers;
    QString m_label;
    DataChannelState m_state = DataChannelState::Connecting;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<SendJob>> m_jobs;
    bool m_sending = false;
    std::atomic<quint64> m_bufferedAmount = 0;
    bool m_stopping = false;
    std::thread m_sender;
    bool m_disconnected = false;
    bool m_shutDown = false;
};
