#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QPromise>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

// Session descriptions between our form and webrtcbin's, and the bridge that carries a
// webrtcbin promise's reply from its thread to the awaiting coroutine.

// The reply of one webrtcbin promise, handed from webrtcbin's thread to the awaiting
// coroutine. Whatever happens, the Qt promise is finished exactly once.
template<typename T> struct PromiseBridge
{
    std::shared_ptr<QPromise<T>> promise = std::make_shared<QPromise<T>>();
    std::atomic_bool finished = false;
    const char *field = nullptr;

    void fail(const std::string &reason)
    {
        if (finished.exchange(true))
            return;
        promise->setException(std::make_exception_ptr(std::runtime_error(reason)));
        promise->finish();
    }
};

// Change functions for create-offer/create-answer (the reply's field named by the bridge) and
// for set-local/remote-description.
void onDescriptionCreated(GstPromise *promise, gpointer data);
void onDescriptionSet(GstPromise *promise, gpointer data);

template<typename T> void releaseBridge(gpointer data)
{
    auto *bridge = static_cast<PromiseBridge<T> *>(data);
    bridge->fail("The peer connection was closed.");
    delete bridge;
}

// Throws std::runtime_error for an unknown type or a text without a media section.
GstWebRTCSessionDescription *toGstDescription(const SessionDescription &description);
// The media identifier of the m-line at index in a description, if any.
std::optional<QString> mediaIdentifier(GstWebRTCSessionDescription *description, guint index);
std::optional<guint> mediaIndex(GstWebRTCSessionDescription *description, const QString &mid);
