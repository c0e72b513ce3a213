#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The CPUs this process may use: those of its affinity mask, fewer where its cgroup's CPU
// quota allows less (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us), at least one. Unlike
// std::thread::hardware_concurrency(), this is what `taskset` and a container's CPU limit
// leave the process.
std::size_t usableCpuCount();

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up; none for no quota
// ("max", or a negative quota) or for text that is not a quota.
std::optional<std::size_t> cpusOfQuota(std::string_view quota, std::string_view period);
