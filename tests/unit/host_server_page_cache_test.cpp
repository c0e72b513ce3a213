#include "services/lan/host_server_page_cache.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<BrowserEntry> entries(int count, std::uint64_t size = 1)
{
    std::vector<BrowserEntry> all;
    for (int i = 0; i < count; ++i)
        all.push_back({"file" + std::to_string(i), false, size, 0});
    return all;
}

// Many guests asking for many large folders at once render at most two of them at a time.
TEST(BrowserPageCache, RendersAFewAtATimeAndOnceForEqualRequests)
{
    BrowserPageCache cache;
    std::atomic<int> rendering = 0;
    std::atomic<int> mostAtOnce = 0;
    std::atomic<int> renders = 0;
    const BrowserPageCache::Render render = [&](std::vector<BrowserEntry> e) {
        const int now = ++rendering;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) { }
        std::this_thread::sleep_for(20ms);
        ++renders;
        --rendering;
        return std::string(e.size(), 'x');
    };
    std::vector<std::jthread> guests;
    for (int g = 0; g < 16; ++g) {
        guests.emplace_back([&, g] {
            const QStringList folder {QString::number(g % 4)};
            EXPECT_EQ(
                cache.page(folder, entries(g % 4 + 1), render)->size(), std::size_t(g % 4 + 1));
        });
    }
    guests.clear();
    EXPECT_LE(mostAtOnce, 2);
    // Four folders: every later request for one found its page kept.
    EXPECT_LE(renders, 8);
    EXPECT_GE(renders, 4);
    const int before = renders;
    cache.page({"0"}, entries(1), render);
    EXPECT_EQ(renders, before);
}

TEST(BrowserPageCache, KeepsABoundedNumberOfPagesAndNoneTooLarge)
{
    BrowserPageCache cache;
    int renders = 0;
    const auto render = [&](std::size_t bytes) {
        return [&renders, bytes](std::vector<BrowserEntry>) {
            ++renders;
            return std::string(bytes, 'x');
        };
    };
    for (int i = 0; i < 9; ++i)
        cache.page({QString::number(i)}, entries(1), render(10));
    EXPECT_EQ(renders, 9);
    // The least recently used of the nine made room.
    cache.page({"8"}, entries(1), render(10));
    EXPECT_EQ(renders, 9);
    cache.page({"0"}, entries(1), render(10));
    EXPECT_EQ(renders, 10);

    // A page beyond the whole budget is served but not kept.
    const std::size_t huge = 200 * 1024 * 1024;
    EXPECT_EQ(cache.page({"huge"}, entries(1), render(huge))->size(), huge);
    cache.page({"huge"}, entries(1), render(huge));
    EXPECT_EQ(renders, 12);
}

} // namespace
