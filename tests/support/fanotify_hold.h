#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Makes a file system hang on demand, as an on-access scanner or a dead network mount does:
// every open (FAN_OPEN_PERM) or read (FAN_ACCESS_PERM) of one file waits until release(), or
// until the hold is destroyed. Needs CAP_SYS_ADMIN; valid() tells whether it took hold.
class FanotifyHold
{
public:
    FanotifyHold(const std::string &path, std::uint64_t mask)
    {
        m_fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
        if (m_fanotify < 0)
            return;
        if (::fanotify_mark(m_fanotify, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
            ::close(std::exchange(m_fanotify, -1));
            return;
        }
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }

    ~FanotifyHold()
    {
        if (m_fanotify < 0)
            return;
        m_stopping = true;
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
        allowHeld();
        ::close(m_wake);
        ::close(m_fanotify);
    }

    FanotifyHold(const FanotifyHold &) = delete;
    FanotifyHold &operator=(const FanotifyHold &) = delete;

    bool valid() const { return m_fanotify >= 0; }
    // Accesses held so far, released or not.
    int heldCount() const { return m_heldCount; }

    // Lets every held access through, and every later one at once.
    void release()
    {
        m_releasing = true;
        allowHeld();
    }

private:
    void run()
    {
        std::vector<char> buffer(4096);
        while (!m_stopping) {
            pollfd fds[2] = {{m_fanotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            ssize_t n = ::read(m_fanotify, buffer.data(), buffer.size());
            if (n <= 0)
                continue;
            for (auto *event = reinterpret_cast<const fanotify_event_metadata *>(buffer.data());
                 FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd < 0)
                    continue;
                if (m_releasing) {
                    respond(event->fd);
                    continue;
                }
                std::lock_guard lock(m_mutex);
                m_held.push_back(event->fd);
                ++m_heldCount;
            }
            if (m_releasing)
                allowHeld();
        }
    }

    void allowHeld()
    {
        std::vector<int> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (const int fd : held)
            respond(fd);
    }

    void respond(int fd)
    {
        const fanotify_response response {fd, FAN_ALLOW};
        (void)!::write(m_fanotify, &response, sizeof response);
        ::close(fd);
    }

    int m_fanotify = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    std::atomic<bool> m_releasing = false;
    std::atomic<int> m_heldCount = 0;
    std::mutex m_mutex;
    std::vector<int> m_held;
};
