/*
 * Moves slow pipeline stops off the caller's thread and wakes the sends that would delay them. A
 * process-wide list holds a thread and a done flag for each stop; starting a stop first clears out
 * finished ones, and the list's destructor joins the rest at exit.
 */
#include "platform/webrtc/gst_pipeline_stop.h"

#include <atomic>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Pipelines stop on threads of their own (a stop may take a while); the process waits for
// them before it exits, so none is cut off halfway through releasing its sockets.
class PipelineStops
{
public:
    static PipelineStops &instance()
    {
        static PipelineStops stops;
        return stops;
    }

    void start(std::function<void()> stop)
    {
        std::lock_guard lock(m_mutex);
        // done is set as the thread's last step, so these joins hardly wait.
        std::erase_if(m_stops, [](Stop &running) {
            if (!*running.done)
                return false;
            running.thread.join();
            return true;
        });
        // Shared with the thread, since the list may move its entries while a stop is running.
        auto done = std::make_shared<std::atomic_bool>(false);
        m_stops.push_back({std::thread([stop = std::move(stop), done] {
                               stop();
                               *done = true;
                           }),
            done});
    }

    ~PipelineStops()
    {
        std::lock_guard lock(m_mutex);
        for (Stop &running : m_stops)
            running.thread.join();
    }

private:
    struct Stop
    {
        std::thread thread;
        std::shared_ptr<std::atomic_bool> done;
    };

    std::mutex m_mutex;
    std::vector<Stop> m_stops;
};

} // namespace

void flushSctpSends(GstElement *webrtc)
{
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        // Compares the factory's name, as the element's own name can differ.
        if (factory && g_str_equal(GST_OBJECT_NAME(factory), "sctpenc")) {
            GstIterator *pads = gst_element_iterate_sink_pads(element);
            GValue pad = G_VALUE_INIT;
            while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
                // No flush-stop follows, so the pads keep refusing data: use this only on a
                // webrtcbin about to be stopped.
                gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
                g_value_reset(&pad);
            }
            g_value_unset(&pad);
            gst_iterator_free(pads);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

void stopInBackground(std::function<void()> stop)
{
    PipelineStops::instance().start(std::move(stop));
}
