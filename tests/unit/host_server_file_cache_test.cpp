/*
 * Checks how long the small file cache answers for a file and what it does when it is full. Time
 * is passed in to both keep and find, so the tests step over the validity period without sleeping.
 */
#include "services/lan/host_server_file_cache.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Clock = SmallFileCache::Clock;

std::shared_ptr<const CachedFile> fileWith(std::string content)
{
    // The first member is left at its default value, as these tests look only at the content.
    return std::make_shared<const CachedFile>(CachedFile {{}, std::move(content)});
}

TEST(SmallFileCache, AnswersForAFileOnlyWithinItsValidity)
{
    SmallFileCache cache;
    const Clock::time_point readAt = Clock::now();
    cache.keep("docs/a.txt", fileWith("old"), readAt);
    ASSERT_TRUE(cache.find("docs/a.txt", readAt + SmallFileCache::validity / 2));
    EXPECT_EQ(cache.find("docs/a.txt", readAt)->content, "old");
    // The validity excludes its end: an entry read at exactly this distance no longer answers.
    EXPECT_FALSE(cache.find("docs/a.txt", readAt + SmallFileCache::validity));
    EXPECT_FALSE(cache.find("docs/b.txt", readAt));

    // A fresh read replaces the entry and starts its validity anew.
    const Clock::time_point reread = readAt + SmallFileCache::validity;
    cache.keep("docs/a.txt", fileWith("new"), reread);
    ASSERT_TRUE(cache.find("docs/a.txt", reread));
    EXPECT_EQ(cache.find("docs/a.txt", reread)->content, "new");
}

// A full cache keeps what it has until that expires; then it makes room for new files.
TEST(SmallFileCache, IsBoundedInFilesAndBytes)
{
    const Clock::time_point start = Clock::now();
    {
        SmallFileCache cache;
        for (std::size_t i = 0; i < SmallFileCache::maxFiles; ++i)
            cache.keep(std::to_string(i), fileWith("x"), start);
        // The file over the limit is dropped without an error, and no valid entry is pushed out
        // for it.
        cache.keep("one more", fileWith("x"), start);
        EXPECT_FALSE(cache.find("one more", start));
        EXPECT_TRUE(cache.find("0", start));
        // The first moment at which all the entries kept at start have expired, so their room can
        // be used.
        const Clock::time_point later = start + SmallFileCache::validity;
        cache.keep("one more", fileWith("x"), later);
        EXPECT_TRUE(cache.find("one more", later));
    }
    {
        SmallFileCache cache;
        const std::string large(SmallFileCache::maxFileBytes, 'l');
        // The division rounds down, so this many of the largest files fit, and the next one is
        // refused.
        const std::size_t fitting = SmallFileCache::maxBytes / (large.size() + 2);
        for (std::size_t i = 0; i < fitting; ++i)
            cache.keep(std::to_string(100 + i), fileWith(large), start);
        EXPECT_TRUE(cache.find(std::to_string(100 + fitting - 1), start));
        cache.keep("big", fileWith(large), start);
        EXPECT_FALSE(cache.find("big", start));
        // Replacing an entry frees its own room first.
        cache.keep("100", fileWith(large), start);
        EXPECT_TRUE(cache.find("100", start));
    }
}

} // namespace
