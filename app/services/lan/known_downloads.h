#pragma once

#include "platform/http/http_message.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Downloads answered before from the kernel's caches, by request target: where the file lies
// beneath the share (encoded for the file system) and the whole-file answer's headers, which
// follow from the target alone. A repeated request then skips parsing and validating its path;
// the file is still opened anew, with every check, each time. Bounded; any thread.
class KnownDownloads
{
public:
    struct Download
    {
        std::string relativePath;
        std::vector<HttpHeader> headers;
    };

    std::shared_ptr<const Download> find(std::string_view target) const;
    void remember(const std::string &target, Download download);

private:
    static constexpr std::size_t maxDownloads = 1024;
    static constexpr std::size_t maxTargetBytes = 2048;

    struct TargetHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view target) const
        {
            return std::hash<std::string_view> {}(target);
        }
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<const Download>, TargetHash, std::equal_to<>>
        m_downloads;
};
