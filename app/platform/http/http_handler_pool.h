#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// The threads that run request handlers away from the I/O threads, so that a handler waiting
// on the file system holds up only its own request. A few threads serve fastest while the file
// system answers at once; when the queue stalls because every thread waits, a supervisor starts
// more (up to a bound), and they end again once idle. A handler stuck in a system call cannot be
// interrupted: a stopped pool leaves it behind, and its thread ends once the call returns, so
// what a task uses must be owned by the task. The queue holds at most one task per open
// connection, which the server bounds.
class HttpHandlerPool
{
public:
    HttpHandlerPool(std::size_t threads, std::size_t maxThreads);
    // Stops the pool.
    ~HttpHandlerPool();

    HttpHandlerPool(const HttpHandlerPool &) = delete;
    HttpHandlerPool &operator=(const HttpHandlerPool &) = delete;

    void post(std::function<void()> task);
    // Tasks wait for a thread.
    bool hasQueuedTasks() const;
    // A descriptor that polls readable while tasks wait and no thread is idle to take them (or
    // -1), so that a task waiting on something else gives its thread up once another needs it.
    int queuedSignal() const;
    // Drops the tasks not yet started and returns without waiting for running ones; later
    // posts are dropped too. Any thread, any number of times.
    void stop();

private:
    struct State;
    static void startThread(const std::shared_ptr<State> &state);
    static void work(const std::shared_ptr<State> &state);
    static void supervise(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
};
