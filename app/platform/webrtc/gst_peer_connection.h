#pragma once

#include "platform/webrtc/peer_connection.h"

#include <memory>

// A peer connection on GStreamer's webrtcbin. GStreamer must have been initialised
// (initializeMediaFramework). Its events reach the caller's thread as Qt signals.
std::unique_ptr<PeerConnection> createGstPeerConnection(const PeerConnectionConfiguration &config);
