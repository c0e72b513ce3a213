#include "platform/http/http_handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct HttpHandlerPool::State
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
};

HttpHandlerPool::HttpHandlerPool(std::size_t threads)
    : m_state(std::make_shared<State>())
{
    // Detached, since a thread stuck in a system call must not hold up whoever stops the pool.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        std::thread([state = m_state] { work(state); }).detach();
}

HttpHandlerPool::~HttpHandlerPool()
{
    stop();
}

void HttpHandlerPool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        m_state->tasks.push_back(std::move(task));
    }
    m_state->wake.notify_one();
}

void HttpHandlerPool::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->tasks);
    }
    m_state->wake.notify_all();
}

void HttpHandlerPool::work(const std::shared_ptr<State> &state)
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->stopping)
                return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}
