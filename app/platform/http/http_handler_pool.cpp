#include "platform/http/http_handler_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A task that waited this long while every thread was busy means they are stuck, not slow.
constexpr auto stalledAfter = std::chrono::milliseconds(50);
// A thread beyond the usual number ends after this long without work.
constexpr auto extraThreadIdleTime = std::chrono::seconds(10);

} // namespace

struct HttpHandlerPool::State
{
    State()
        : queued(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~State()
    {
        if (queued >= 0)
            ::close(queued);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // With the lock held: raised while tasks wait and no thread is idle to take them, lowered
    // once the queue is empty.
    void raiseQueued()
    {
        if (queued >= 0 && !queuedRaised)
            queuedRaised = ::eventfd_write(queued, 1) == 0;
    }
    void lowerQueued()
    {
        eventfd_t value = 0;
        if (queuedRaised)
            queuedRaised = ::eventfd_read(queued, &value) != 0;
    }

    struct Task
    {
        std::function<void()> run;
        Clock::time_point queuedAt;
    };

    std::mutex mutex;
    std::condition_variable wake;
    // The supervisor, which starts a thread when the queue has stalled.
    std::condition_variable supervise;
    // The supervisor waits for a stall to come due, and needs no word from post().
    bool supervisorArmed = false;
    std::deque<Task> tasks;
    std::size_t usualThreads = 1;
    std::size_t maxThreads = 1;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    // Readable while tasks wait for a busy thread; -1 if it could not be made.
    const int queued;
    bool queuedRaised = false;
};

HttpHandlerPool::HttpHandlerPool(std::size_t threads, std::size_t maxThreads)
    : m_state(std::make_shared<State>())
{
    m_state->usualThreads = std::max<std::size_t>(threads, 1);
    m_state->maxThreads = std::max(maxThreads, m_state->usualThreads);
    std::lock_guard lock(m_state->mutex);
    for (std::size_t i = 0; i < m_state->usualThreads; ++i)
        startThread(m_state);
    if (m_state->maxThreads > m_state->usualThreads)
        std::thread([state = m_state] { supervise(state); }).detach();
}

HttpHandlerPool::~HttpHandlerPool()
{
    stop();
}

// With the state's lock held. Detached, since a thread stuck in a system call must not hold up
// whoever stops the pool.
void HttpHandlerPool::startThread(const std::shared_ptr<State> &state)
{
    try {
        std::thread([state] { work(state); }).detach();
        ++state->threads;
    } catch (const std::system_error &) {
        // Without another thread the ones running take the task in time.
    }
}

void HttpHandlerPool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        m_state->tasks.push_back({std::move(task), Clock::now()});
        if (m_state->idle == 0)
            m_state->raiseQueued();
        if (m_state->idle == 0 && !m_state->supervisorArmed)
            m_state->supervise.notify_one();
    }
    m_state->wake.notify_one();
}

int HttpHandlerPool::queuedSignal() const
{
    return m_state->queued;
}

bool HttpHandlerPool::hasQueuedTasks() const
{
    std::lock_guard lock(m_state->mutex);
    return !m_state->tasks.empty();
}

void HttpHandlerPool::stop()
{
    std::deque<State::Task> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->tasks);
        m_state->lowerQueued();
    }
    m_state->wake.notify_all();
    m_state->supervise.notify_all();
}

void HttpHandlerPool::supervise(const std::shared_ptr<State> &state)
{
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->tasks.empty() || state->idle > 0 || state->threads >= state->maxThreads) {
            state->supervisorArmed = false;
            state->supervise.wait(lock);
            continue;
        }
        const Clock::time_point due = state->tasks.front().queuedAt + stalledAfter;
        state->supervisorArmed = true;
        if (Clock::now() < due) {
            state->supervise.wait_until(lock, due);
            continue;
        }
        startThread(state);
        // The new thread gets time to take the task before the queue is judged again.
        state->supervise.wait_for(lock, stalledAfter);
    }
}

void HttpHandlerPool::work(const std::shared_ptr<State> &state)
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            ++state->idle;
            const auto ready = [&] { return state->stopping || !state->tasks.empty(); };
            const bool extra = state->threads > state->usualThreads;
            const bool woken = extra ? state->wake.wait_for(lock, extraThreadIdleTime, ready)
                                     : (state->wake.wait(lock, ready), true);
            --state->idle;
            if (state->stopping || !woken) {
                --state->threads;
                state->supervise.notify_one();
                return;
            }
            task = std::move(state->tasks.front().run);
            state->tasks.pop_front();
            if (state->tasks.empty())
                state->lowerQueued();
            else if (state->idle == 0)
                state->raiseQueued();
            // Tasks posted while this thread was still idle woke no supervisor; the queue must
            // still be watched now that no thread is left to take them.
            if (!state->tasks.empty() && state->idle == 0 && !state->supervisorArmed)
                state->supervise.notify_one();
        }
        task();
    }
}
