#pragma once

#include "platform/http/http_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// What a download's headers say of its file, worked out once per read of the file.
struct DownloadFacts
{
    HttpFile::Identity identity;
    std::string contentType;
    std::string disposition;
    std::string entityTag;
    std::string lastModified;
};

// A small file as a handler thread last read it.
struct CachedFile
{
    DownloadFacts facts;
    std::string content;
};

// The share's small files as last read, by their path in the share, kept for a moment so that
// the I/O threads answer repeated downloads of them from memory and never open or read a file
// themselves (as a web server's open-file cache does). Once an entry's moment has passed, the
// next request goes to a handler thread, which reads the file afresh, so a changed file is
// served changed within that moment. Bounded in files and bytes. Any thread.
class SmallFileCache
{
public:
    using Clock = std::chrono::steady_clock;

    // Larger files are sent from the file by a file thread, as always.
    static constexpr std::uint64_t maxFileBytes = 64 * 1024;
    // How long an entry answers for its file.
    static constexpr Clock::duration validity = std::chrono::seconds(1);
    // Files and bytes (contents and keys) kept at most.
    static constexpr std::size_t maxFiles = 1024;
    static constexpr std::size_t maxBytes = 8 * 1024 * 1024;

    // The entry for the key when it is still valid at now.
    std::shared_ptr<const CachedFile> find(const std::string &key, Clock::time_point now) const;
    // Keeps the file as read at now; when the cache is full even after dropping the entries
    // no longer valid, the file is not kept.
    void keep(
        const std::string &key, std::shared_ptr<const CachedFile> file, Clock::time_point now);

private:
    struct Kept
    {
        std::shared_ptr<const CachedFile> file;
        Clock::time_point validUntil;
    };

    void dropExpired(Clock::time_point now);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_kept;
    std::size_t m_bytes = 0;
};
