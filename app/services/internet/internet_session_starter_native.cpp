/*
 * Forwards both ways of starting a share to the matchmaker's static functions, keeping no state;
 * arguments are moved along, and a failure there reaches whoever awaits the task.
 */
#include "services/internet/internet_session_starter_native.h"

#include "services/internet/internet_matchmaker.h"

QCoro::Task<std::unique_ptr<InternetPeerSession>> NativeInternetSessionStarter::host(
    std::chrono::milliseconds lifetime, ShareSelection selection, std::optional<QString> password)
{
    co_return co_await InternetMatchmaker::host(
        lifetime, std::move(selection), std::move(password));
}

QCoro::Task<std::unique_ptr<InternetPeerSession>> NativeInternetSessionStarter::join(
    InternetJoinToken token, QString password)
{
    co_return co_await InternetMatchmaker::join(std::move(token), std::move(password));
}
