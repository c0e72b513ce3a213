/*
 * Carries stream calls from any thread to the connection's executor, holding server and connection
 * weakly so that a kept stream prolongs neither. The mutex guards the open flag, which finish
 * clears before posting the end, and the callback, which markClosed takes out and runs.
 */
#include "platform/http/http_response_stream.h"

#include "platform/http/http_connection.h"
#include "platform/http/http_server_core.h"

#include <boost/asio/post.hpp>

HttpStreamState::HttpStreamState(std::weak_ptr<HttpServerCore> server,
    std::weak_ptr<HttpConnection> connection, boost::asio::any_io_executor executor)
    : m_server(std::move(server))
    , m_connection(std::move(connection))
    , m_executor(std::move(executor))
{
}

bool HttpStreamState::write(std::string data)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
    }
    // True means only that the write was posted; the connection may be gone when it runs.
    return post(
        [data = std::move(data)](HttpConnection &c) mutable { c.streamWrite(std::move(data)); });
}

void HttpStreamState::finish()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return;
        m_open = false;
    }
    post([](HttpConnection &c) { c.streamFinish(); });
}

bool HttpStreamState::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

void HttpStreamState::setOnClosed(std::function<void()> onClosed)
{
    std::lock_guard lock(m_mutex);
    // Once notification has happened, a new callback is dropped, not run late.
    if (!m_notified)
        m_onClosed = std::move(onClosed);
}

void HttpStreamState::markClosed()
{
    std::function<void()> onClosed;
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        // Tested apart from m_open, which finish may already have cleared without notifying.
        if (m_notified)
            return;
        m_notified = true;
        onClosed = std::move(m_onClosed);
    }
    // Called outside the lock, so the callback may use this stream without deadlocking.
    if (onClosed)
        onClosed();
}

template<typename Action> bool HttpStreamState::post(Action action)
{
    // Held until return, keeping the executor usable during the post.
    const std::shared_ptr<HttpServerCore> server = m_server.lock();
    if (!server)
        return false;
    boost::asio::post(
        m_executor, [connection = m_connection, action = std::move(action)]() mutable {
            if (const auto c = connection.lock())
                action(*c);
        });
    return true;
}
