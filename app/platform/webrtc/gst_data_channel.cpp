/*
 * Wraps one GStreamer data channel for use from the owner thread. Outgoing messages become jobs
 * that a sender thread takes in order, hands to GStreamer without holding the mutex, and reports
 * back through each job's promise. Events come in on GStreamer's threads, pass the guard and are
 * posted to the owner thread, where the state changes and the signals are emitted. Shutting down
 * cuts off the handlers first, then stops and joins the sender, which fails the jobs still queued.
 */
#include "platform/webrtc/gst_data_channel.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Queued data gets this long to leave before the channel is closed anyway (a vanished peer
// never drains it).
constexpr auto drainLimit = 2s;
constexpr auto drainPoll = 10ms;
// webrtcbin 1.22 loses the close of a channel whose data has only just drained; a short pause
// after the drain lets the close reach the peer.
constexpr auto closeGrace = 200ms;
constexpr auto closeLimit = 1s;
// While data is buffered, the sender thread refreshes the amount this often.
constexpr auto bufferedRefresh = 2ms;

DataChannelState toDataChannelState(GstWebRTCDataChannelState state)
{
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return DataChannelState::Closed;
    default:
        return DataChannelState::Connecting;
    }
}

// Runs when the last reference to the GBytes goes, which may be after the send call has returned.
void releaseByteArray(gpointer bytes)
{
    delete static_cast<QByteArray *>(bytes);
}

} // namespace

// One step for the sender thread. done stays null for a Close job, because close() watches m_state
// instead, so it must be checked before use.
struct GstDataChannel::SendJob
{
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Binary;
    QByteArray bytes;
    std::shared_ptr<QPromise<void>> done;
};

// Takes over the caller's reference to channel: none is added here, and the destructor drops one.
GstDataChannel::GstDataChannel(GstWebRTCDataChannel *channel, QThread *ownerThread)
    : m_channel(channel)
{
    gchar *label = nullptr;
    g_object_get(m_channel, "label", &label, nullptr);
    m_label = QString::fromUtf8(label);
    g_free(label);

    // From here on, calls queued to this object run on ownerThread, whichever thread constructed
    // it.
    moveToThread(ownerThread);
    const auto connect = [this](const char *signal, GCallback handler) {
        m_handlers.push_back(Guard::connect(m_channel, signal, handler, m_guard));
    };
    connect("notify::ready-state", G_CALLBACK(onReadyStateChanged));
    connect("on-message-string", G_CALLBACK(onMessageString));
    connect("on-message-data", G_CALLBACK(onMessageData));
    // A lost association reports an error or a close while ready-state stays open.
    connect("on-close", G_CALLBACK(onEnded));
    connect("on-error", G_CALLBACK(onError));
    // The channel may have changed state before the handler was connected, and no notification
    // would follow, so the state is read once here.
    postReadyState();
    m_sender = std::thread([this] { runSender(); });
}

GstDataChannel::~GstDataChannel()
{
    // Joins the sender thread, which uses m_channel until it ends, so this must come before the
    // unref.
    shutdown();
    g_object_unref(m_channel);
}

QString GstDataChannel::label() const
{
    return m_label;
}

// Completes when GStreamer has taken the message, not when the peer has it; a failed send or a
// stopped channel surfaces as an exception from the await. The text is converted before the first
// suspension, so the reference need not outlive it.
QCoro::Task<> GstDataChannel::sendText(const QString &text)
{
    auto job = std::make_unique<SendJob>();
    job->kind = SendJob::Kind::Text;
    job->bytes = text.toUtf8();
    job->done = std::make_shared<QPromise<void>>();
    job->done->start();
    QFuture<void> accepted = job->done->future();
    enqueue(std::move(job));
    co_await accepted;
}

QCoro::Task<> GstDataChannel::sendBinary(QByteArray message)
{
    auto job = std::make_unique<SendJob>();
    job->bytes = std::move(message);
    job->done = std::make_shared<QPromise<void>>();
    job->done->start();
    QFuture<void> accepted = job->done->future();
    enqueue(std::move(job));
    co_await accepted;
}

// The sender thread's last reading, which can lag behind the channel's real amount.
quint64 GstDataChannel::bufferedAmount() const
{
    return m_bufferedAmount;
}

// Takes about 3.2 s at worst: 2 s of draining, 200 ms of grace and 1 s waiting for Closed. The
// object may be destroyed during any of the sleeps, so self is tested after each one before a
// member is touched.
QCoro::Task<> GstDataChannel::close()
{
    QPointer<GstDataChannel> self(this);
    if (m_disconnected || m_state == DataChannelState::Closed)
        co_return;
    const auto drainDeadline = std::chrono::steady_clock::now() + drainLimit;
    // Both tests are needed: a job still queued or being sent may not show in the buffered amount
    // yet, and an idle sender says nothing of bytes GStreamer still holds.
    while (m_state == DataChannelState::Open && (!senderIdle() || bufferedAmount() > 0)
        && std::chrono::steady_clock::now() < drainDeadline) {
        co_await QCoro::sleepFor(drainPoll);
        if (!self || m_disconnected)
            co_return;
    }
    if (m_state == DataChannelState::Open) {
        co_await QCoro::sleepFor(closeGrace);
        if (!self || m_disconnected)
            co_return;
    }
    // Goes through the same queue as the messages, so it runs behind any still waiting when the
    // drain limit ran out.
    auto closeJob = std::make_unique<SendJob>();
    closeJob->kind = SendJob::Kind::Close;
    enqueue(std::move(closeJob));
    const auto closeDeadline = std::chrono::steady_clock::now() + closeLimit;
    while (
        m_state != DataChannelState::Closed && std::chrono::steady_clock::now() < closeDeadline) {
        co_await QCoro::sleepFor(drainPoll);
        if (!self || m_disconnected)
            co_return;
    }
}

// Must not be called from inside a guarded handler: invalidate() waits for those to leave and
// would wait for its own caller.
void GstDataChannel::disconnectHandlers()
{
    if (m_disconnected)
        return;
    m_disconnected = true;
    m_guard->invalidate();
    for (const gulong handler : m_handlers)
        g_signal_handler_disconnect(m_channel, handler);
    m_handlers.clear();
}

void GstDataChannel::markClosed()
{
    postState(DataChannelState::Closed);
}

void GstDataChannel::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    disconnectHandlers();
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the sender cannot check the flag, miss the wake-up and then
        // sleep for good.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_sender.joinable())
        m_sender.join();
}

void GstDataChannel::onReadyStateChanged(GObject *, GParamSpec *, gpointer guard)
{
    Guard::from(guard).run([](GstDataChannel *channel) { channel->postReadyState(); });
}

void GstDataChannel::onMessageString(GstWebRTCDataChannel *, gchar *text, gpointer guard)
{
    // The text is copied into the lambda here, on GStreamer's thread, because the pointer is not
    // ours to keep until the queued call runs. Null becomes an empty message.
    Guard::from(guard).run([text](GstDataChannel *channel) {
        QMetaObject::invokeMethod(
            channel,
            [channel, message = QString::fromUtf8(text ? text : "")] {
                Q_EMIT channel->textReceived(message);
            },
            Qt::QueuedConnection);
    });
}

void GstDataChannel::onMessageData(GstWebRTCDataChannel *, GBytes *data, gpointer guard)
{
    gsize size = 0;
    const auto *bytes = data ? static_cast<const char *>(g_bytes_get_data(data, &size)) : nullptr;
    // As with text, the bytes are copied before the call is queued; null data arrives as an empty
    // array.
    Guard::from(guard).run([bytes, size](GstDataChannel *channel) {
        QMetaObject::invokeMethod(
            channel,
            [channel, message = QByteArray(bytes, qsizetype(size))] {
                Q_EMIT channel->binaryReceived(message);
            },
            Qt::QueuedConnection);
    });
}

void GstDataChannel::onEnded(GstWebRTCDataChannel *, gpointer guard)
{
    Guard::from(guard).run([](GstDataChannel *channel) { channel->markClosed(); });
}

void GstDataChannel::onError(GstWebRTCDataChannel *, GError *, gpointer guard)
{
    Guard::from(guard).run([](GstDataChannel *channel) { channel->markClosed(); });
}

void GstDataChannel::postReadyState()
{
    GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(m_channel, "ready-state", &readyState, nullptr);
    postState(toDataChannelState(readyState));
}

// Callable from any thread. The call is queued even on the owner thread, so m_state changes only
// from the event loop, in the order posted, and needs no lock.
void GstDataChannel::postState(DataChannelState state)
{
    QMetaObject::invokeMethod(
        this,
        [this, state] {
            // Closed is final: a late report of an earlier state changes nothing.
            if (m_state == state || m_state == DataChannelState::Closed)
                return;
            m_state = state;
            Q_EMIT stateChanged(state);
        },
        Qt::QueuedConnection);
}

// Takes the job or fails its promise at once. The stop flag is tested under the mutex the sender
// holds while it fails the leftovers, so no job slips in behind them and leaves its caller
// waiting.
void GstDataChannel::enqueue(std::unique_ptr<SendJob> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_jobs.push_back(std::move(job));
            m_wake.notify_one();
            return;
        }
    }
    if (job->done) {
        job->done->setException(
            std::make_exception_ptr(std::runtime_error("The data channel is closed.")));
        job->done->finish();
    }
}

bool GstDataChannel::senderIdle()
{
    std::lock_guard lock(m_mutex);
    // A job being sent has already left the queue, hence the second test.
    return m_jobs.empty() && !m_sending;
}

// Holds the mutex except around calls into GStreamer, so queueing a message does not wait for a
// send in progress.
void GstDataChannel::runSender()
{
    const auto refreshBufferedAmount = [this] {
        guint64 amount = 0;
        g_object_get(m_channel, "buffered-amount", &amount, nullptr);
        m_bufferedAmount = amount;
    };
    std::unique_lock lock(m_mutex);
    while (true) {
        const auto ready = [this] { return m_stopping || !m_jobs.empty(); };
        // With data buffered the wait times out every 2 ms to read the amount again; at zero the
        // thread sleeps until a job or the stop arrives.
        if (m_bufferedAmount > 0)
            m_wake.wait_for(lock, bufferedRefresh, ready);
        else
            m_wake.wait(lock, ready);
        if (m_stopping)
            break;
        // The wait timed out with nothing to send, so only the amount is refreshed.
        if (m_jobs.empty()) {
            lock.unlock();
            refreshBufferedAmount();
            lock.lock();
            continue;
        }
        std::unique_ptr<SendJob> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_sending = true;
        lock.unlock();

        GError *error = nullptr;
        gboolean sent = TRUE;
        switch (job->kind) {
        case SendJob::Kind::Text:
            sent = gst_webrtc_data_channel_send_string_full(
                m_channel, job->bytes.constData(), &error);
            break;
        case SendJob::Kind::Binary: {
            // The message's bytes are lent to GStreamer without a copy.
            auto *kept = new QByteArray(job->bytes);
            // kept shares the job's buffer and holds it until GStreamer lets go, even if the job
            // is gone by then.
            GBytes *bytes = g_bytes_new_with_free_func(
                kept->constData(), gsize(kept->size()), releaseByteArray, kept);
            sent = gst_webrtc_data_channel_send_data_full(m_channel, bytes, &error);
            g_bytes_unref(bytes);
            break;
        }
        case SendJob::Kind::Close:
            gst_webrtc_data_channel_close(m_channel);
            break;
        }
        // Refreshed before m_sending is cleared, so once senderIdle() is true the amount already
        // counts this message and close() does not stop draining too early.
        refreshBufferedAmount();
        if (job->done) {
            if (!sent) {
                const std::string reason = error ? error->message : "The message was not sent.";
                job->done->setException(std::make_exception_ptr(std::runtime_error(reason)));
            }
            job->done->finish();
        }
        g_clear_error(&error);

        lock.lock();
        m_sending = false;
    }
    // The lock is still held here. Failing the leftover jobs resumes the coroutines awaiting them,
    // with an exception.
    for (auto &job : m_jobs) {
        if (job->done) {
            job->done->setException(
                std::make_exception_ptr(std::runtime_error("The data channel is closed.")));
            job->done->finish();
        }
    }
    m_jobs.clear();
}
