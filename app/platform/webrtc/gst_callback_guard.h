#pragma once

#include <glib-object.h>
#include <memory>
#include <mutex>
#include <shared_mutex>

// Lets handlers that GStreamer runs on its own threads reach a main-thread object only while
// it lives. Each handler holds a share of the guard, so the guard outlives every handler call;
// invalidate() waits for the calls already inside and turns later ones away. Disconnecting a
// handler alone does neither.
template<typename Target> class GstCallbackGuard
{
public:
    explicit GstCallbackGuard(Target *target)
        : m_target(target)
    {
    }

    // Runs action(target) unless the guard was invalidated.
    template<typename Action> void run(Action &&action)
    {
        std::shared_lock lock(m_mutex);
        if (m_target)
            action(m_target);
    }

    void invalidate()
    {
        std::unique_lock lock(m_mutex);
        m_target = nullptr;
    }

    // Connects handler to instance's signal with a share of guard as its data; handler casts
    // its data with from().
    static gulong connect(gpointer instance, const char *signal, GCallback handler,
        const std::shared_ptr<GstCallbackGuard> &guard)
    {
        return g_signal_connect_data(instance, signal, handler,
            new std::shared_ptr<GstCallbackGuard>(guard), releaseShare, GConnectFlags(0));
    }

    static GstCallbackGuard &from(gpointer data)
    {
        return **static_cast<std::shared_ptr<GstCallbackGuard> *>(data);
    }

private:
    static void releaseShare(gpointer data, GClosure *)
    {
        delete static_cast<std::shared_ptr<GstCallbackGuard> *>(data);
    }

    std::shared_mutex m_mutex;
    Target *m_target;
};
