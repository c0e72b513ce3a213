#pragma once

#include "platform/firebase/firebase_endpoints.h"
#include "platform/webrtc/turn_servers.h"

#include <QCoro/QCoroTask>
#include <QUrl>
#include <chrono>
#include <optional>

// Where the rendezvous hands out short-lived TURN credentials: the build's
// TAVILO_TURN_CREDENTIALS_URL, or else a self-hosted rendezvous's own /turnCredentials; none for
// a Firebase project without such a function.
std::optional<QUrl> relayCredentialsUrl(const FirebaseEndpoints &endpoints);

// The relays the rendezvous offers the signed-in user, with credentials valid for `validFor` at
// most. None when it offers none or cannot be asked: the connection then tries without.
QCoro::Task<QList<TurnServer>> fetchRelayCredentials(std::chrono::seconds validFor);
