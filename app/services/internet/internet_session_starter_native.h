#pragma once

#include "services/internet/internet_session_starter.h"

// Starts both sides through the matchmaker, against the default app's backend.
class NativeInternetSessionStarter : public InternetSessionStarter
{
public:
    QCoro::Task<std::unique_ptr<InternetPeerSession>> host(std::chrono::milliseconds lifetime,
        ShareSelection selection, std::optional<QString> password) override;
    QCoro::Task<std::unique_ptr<InternetPeerSession>> join(
        InternetJoinToken token, QString password) override;
};
