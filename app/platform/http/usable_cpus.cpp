/*
 * Works out how many CPUs the process can really run on. The affinity mask replaces the hardware
 * count, and a quota found through /proc/self/cgroup can then only lower it. Quota text of either
 * cgroup version ends up in cpusOfQuota(), so a missing file or text that does not parse means "no
 * limit" and never an error.
 */
#include "platform/http/usable_cpus.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char *const cgroupRoot = "/sys/fs/cgroup";

std::string firstWord(const std::string &path)
{
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

// The whole text must be one integer: "max", trailing characters or the empty word of a missing
// file give none. A minus sign parses, so a quota of -1 passes here and is turned down by
// cpusOfQuota().
std::optional<long long> number(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The tightest quota on the way from the process's cgroup up to the root: a parent's limit
// binds its children too.
std::optional<std::size_t> cgroupV2Limit(const std::string &cgroupPath)
{
    std::optional<std::size_t> tightest;
    std::string path = cgroupPath;
    for (;;) {
        std::ifstream file(std::string(cgroupRoot) + path + "/cpu.max");
        std::string quota, period;
        if (file >> quota >> period) {
            if (const auto cpus = cpusOfQuota(quota, period))
                tightest = std::min(tightest.value_or(*cpus), *cpus);
        }
        if (path.empty() || path == "/")
            return tightest;
        // Goes up one level: "/a/b" becomes "/a", then the empty path, which reads the file at the
        // root and ends the loop.
        path = path.substr(0, path.rfind('/'));
    }
}

std::optional<std::size_t> cgroupV1Limit(const std::string &controllers, const std::string &path)
{
    // The controllers field doubles as the directory name, as in "cpu,cpuacct", so it is used
    // whole and not cut down to "cpu".
    const std::string base = std::string(cgroupRoot) + "/" + controllers + path;
    return cpusOfQuota(
        firstWord(base + "/cpu.cfs_quota_us"), firstWord(base + "/cpu.cfs_period_us"));
}

std::optional<std::size_t> cgroupLimit()
{
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        // "<id>:<controllers>:<path>"; v2's single hierarchy has no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty())
            return cgroupV2Limit(path);
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "cpu")
                return cgroupV1Limit(controllers, path);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> cpusOfQuota(std::string_view quota, std::string_view period)
{
    const auto q = number(quota);
    const auto p = number(period);
    if (!q || !p || *q <= 0 || *p <= 0)
        return std::nullopt;
    // Adding period - 1 rounds up: 150000 per 100000 gives 249999 / 100000 = 2, and 50000 per
    // 100000 gives 1.
    return static_cast<std::size_t>(std::max<long long>(1, (*q + *p - 1) / *p));
}

std::size_t usableCpuCount()
{
    // hardware_concurrency() may return 0 when the count is unknown. This value stands only if the
    // affinity call fails.
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
        cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&mask)));
    if (const auto limit = cgroupLimit())
        cpus = std::min(cpus, *limit);
    return cpus;
}
