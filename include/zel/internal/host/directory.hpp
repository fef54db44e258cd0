// The directory of settings::per_host: a short record, under the page's name,
// that says which page its lock holder keeps, or that it is making one.
//
// Only the process that holds the lock writes it; everyone else reads it
// whole or not at all: a reader that finds the checksum wrong (a torn read,
// a file cut short, anything written by another program) takes it for no
// record. It holds values only, the same for 32- and 64-bit processes.
#pragma once

#include <cstdint>

namespace zel {
namespace internal {

constexpr std::uint64_t host_directory_magic = 0x3172696420206c7aull;  // "zl  dir1"
constexpr std::uint32_t host_directory_layout = 1;

enum host_directory_state : std::uint32_t {
    directory_empty = 0,
    page_being_made = 1,  // the holder is making a page and will name it
    page_named = 2,       // `page_id` and `nonce` name the holder's page
};

struct host_directory {
    std::uint64_t magic = host_directory_magic;
    std::uint32_t layout = host_directory_layout;
    std::uint32_t state = directory_empty;
    std::uint64_t holder_pid = 0;
    std::uint64_t holder_start = 0;
    // What the system names the page by (a segment id on Linux), and the
    // number the page carries too, which tells it from a page that came
    // after it under the same id.
    std::uint64_t page_id = 0;
    std::uint64_t nonce = 0;
    std::uint64_t reserved = 0;
    std::uint64_t checksum = 0;
};

static_assert(sizeof(host_directory) == 64, "32- and 64-bit processes share the layout");

// FNV-1a over every word but the checksum.
inline std::uint64_t directory_checksum(const host_directory& d) noexcept {
    const std::uint64_t words[] = {d.magic,      d.layout | std::uint64_t{d.state} << 32,
                                   d.holder_pid, d.holder_start,
                                   d.page_id,    d.nonce,
                                   d.reserved};
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint64_t w : words) {
        for (int i = 0; i < 8; ++i) {
            h ^= (w >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

inline void seal(host_directory& d) noexcept {
    d.checksum = directory_checksum(d);
}

// A record written whole by a holder of this layout.
inline bool whole(const host_directory& d) noexcept {
    return d.magic == host_directory_magic && d.layout == host_directory_layout &&
           d.state <= page_named && d.checksum == directory_checksum(d);
}

}  // namespace internal
}  // namespace zel
