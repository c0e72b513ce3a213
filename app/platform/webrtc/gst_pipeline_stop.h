#pragma once

#include <functional>

typedef struct _GstElement GstElement;

// A send blocked in sctpenc (its association gone, its buffer full) waits on a condition that
// only a flush wakes; stopping the pipeline alone would wait on that send for minutes.
void flushSctpSends(GstElement *webrtc);

// Runs stop on a thread of its own (stopping a pipeline may take a while); the process waits
// for every such thread before it exits, so none is cut off halfway through releasing sockets.
void stopInBackground(std::function<void()> stop);
