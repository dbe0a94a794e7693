#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace halvix::platform::memory {

void limit_arenas(int count) { (void)::mallopt(M_ARENA_MAX, count); }

void release_idle_memory() {
    (void)::malloc_trim(0);
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || self.empty()) return;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // "start-end perms offset dev inode path"
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (path != self || perms.size() < 2 || perms[1] == 'w') continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        try {
            start = std::stoull(range.substr(0, dash), nullptr, 16);
            end = std::stoull(range.substr(dash + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (end <= start) continue;
        // Kernels without MADV_PAGEOUT refuse it: the pages then stay.
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
}

}  // namespace halvix::platform::memory
