#pragma once

#include "domain/internet_join_token.h"
#include "domain/share_selection.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

class InternetPeerSession;

// Starts one side of an Internet share for the screens.
class InternetSessionStarter
{
public:
    virtual ~InternetSessionStarter() = default;
    // Publishes the share; completes with the host's session waiting for a guest. The password
    // is as typed, or none for an open share.
    virtual QCoro::Task<std::unique_ptr<InternetPeerSession>> host(
        std::chrono::milliseconds lifetime, ShareSelection selection,
        std::optional<QString> password)
        = 0;
    // Joins the share of the token; completes with the guest's session still connecting.
    virtual QCoro::Task<std::unique_ptr<InternetPeerSession>> join(
        InternetJoinToken token, QString password)
        = 0;
};
