#pragma once

// What the test programs ask of the sanitizers (the asan preset); other builds ignore it.
#ifdef __SANITIZE_ADDRESS__
// GLib and GStreamer have no frame pointers: only whole stacks show where a leak began.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

// GLib keeps a block from its own library constructor for the process's life.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}
#endif
