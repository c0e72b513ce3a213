/*
 * Converts session descriptions between the app's text form and GStreamer's, and completes a
 * coroutine's future from a GstPromise reply. The two callbacks run when webrtcbin answers: each
 * checks for an error first, then finishes the bridge's promise. The lookups at the end translate
 * between an m-line's number and its mid for ICE candidates.
 */
#include "platform/webrtc/gst_session_description.h"

#include <gst/sdp/sdp.h>

namespace {

// Returns nothing on success. It is called once the promise has changed state, so the wait returns
// at once. A missing reply also counts as success, since setting a description need not return
// data.
std::optional<std::string> replyError(GstPromise *promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return std::string("The WebRTC operation was interrupted.");
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string reason = error && error->message ? error->message : "WebRTC operation failed.";
        g_clear_error(&error);
        return reason;
    }
    return std::nullopt;
}

} // namespace

void onDescriptionCreated(GstPromise *promise, gpointer data)
{
    auto *bridge = static_cast<PromiseBridge<SessionDescription> *>(data);
    if (const auto error = replyError(promise)) {
        bridge->fail(*error);
        return;
    }
    GstWebRTCSessionDescription *description = nullptr;
    // The structure hands out a copy, which is freed below once its text has been taken.
    gst_structure_get(gst_promise_get_reply(promise), bridge->field,
        GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description) {
        bridge->fail("The WebRTC stack created no session description.");
        return;
    }
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription result {QString::fromUtf8(gst_webrtc_sdp_type_to_string(description->type)),
        QString::fromUtf8(text)};
    g_free(text);
    gst_webrtc_session_description_free(description);
    // exchange returns the old value, so only the first to get here completes the promise.
    if (bridge->finished.exchange(true))
        return;
    bridge->promise->addResult(result);
    bridge->promise->finish();
}

void onDescriptionSet(GstPromise *promise, gpointer data)
{
    auto *bridge = static_cast<PromiseBridge<void> *>(data);
    if (const auto error = replyError(promise)) {
        bridge->fail(*error);
        return;
    }
    if (bridge->finished.exchange(true))
        return;
    bridge->promise->finish();
}

// The caller owns the result and frees it. Throws instead of returning null.
GstWebRTCSessionDescription *toGstDescription(const SessionDescription &description)
{
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (description.type == QLatin1String("rollback"))
        type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    else
        throw std::runtime_error("Unknown session description type.");
    GstSDPMessage *sdp = nullptr;
    const QByteArray text = description.sdp.toUtf8();
    // The parser accepts any text; a description without a media section carries no channel.
    if (gst_sdp_message_new_from_text(text.constData(), &sdp) != GST_SDP_OK || !sdp
        || gst_sdp_message_medias_len(sdp) == 0) {
        // A message may exist even when the text is rejected, for example for having no media
        // section.
        if (sdp)
            gst_sdp_message_free(sdp);
        throw std::runtime_error("The session description could not be parsed.");
    }
    return gst_webrtc_session_description_new(type, sdp);
}

std::optional<QString> mediaIdentifier(GstWebRTCSessionDescription *description, guint index)
{
    // Valid indexes end one below the number of m-lines: with a single one, index 1 gives nothing.
    if (!description || !description->sdp || index >= gst_sdp_message_medias_len(description->sdp))
        return std::nullopt;
    const GstSDPMedia *media = gst_sdp_message_get_media(description->sdp, index);
    const gchar *mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (!mid)
        return std::nullopt;
    return QString::fromUtf8(mid);
}

// The reverse of mediaIdentifier: with mids "audio" and "data", "data" gives 1. The first match
// wins, and m-lines without a mid are passed over.
std::optional<guint> mediaIndex(GstWebRTCSessionDescription *description, const QString &mid)
{
    if (!description || !description->sdp)
        return std::nullopt;
    const QByteArray wanted = mid.toUtf8();
    for (guint index = 0; index < gst_sdp_message_medias_len(description->sdp); ++index) {
        const gchar *value = gst_sdp_media_get_attribute_val(
            gst_sdp_message_get_media(description->sdp, index), "mid");
        if (value && wanted == value)
            return index;
    }
    return std::nullopt;
}
