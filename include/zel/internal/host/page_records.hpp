// The page's reports and figures as the publisher writes them and every
// process reads them: one report into the ring with the figures beside it,
// and the figures read back whole.
#pragma once

#include <cstdint>

#include "../platform/host.hpp"
#include "../publication/status_fields.hpp"
#include "page.hpp"
#include "report_codec.hpp"

namespace zel {
namespace internal {

// The publisher's tuner thread: the figures, numbered so that a reader can
// tell a whole copy from a torn one.
inline void write_page_figures(host_page& page, const status_figures& f) noexcept {
    std::uint64_t figures[host_record::words];
    encode(f, figures);
    const std::uint64_t number = page.status_number.load(std::memory_order_relaxed) + 1;
    page.status.store(number, record_none, figures);
    page.status_number.store(number, std::memory_order_release);
}

// One report into the ring, the figures beside it, and a wake for every
// waiting reader.
inline void append_page_record(host_page& page, host_record_kind kind,
                               const std::uint64_t (&w)[host_record::words],
                               const status_figures& f) noexcept {
    const std::uint32_t n = page.records.load(std::memory_order_relaxed);
    page.ring[n % host_ring_size].store(n, kind, w);
    write_page_figures(page, f);
    page.records.store(n + 1, std::memory_order_release);
    native::wake_all(&page.records);
}

// The figures as last written; zero when no whole copy could be taken.
inline status_figures read_page_figures(const host_page& page) noexcept {
    std::uint64_t kind = 0;
    std::uint64_t w[host_record::words];
    for (int i = 0; i < page_read_attempts; ++i) {
        if (page.status.load(page.status_number.load(std::memory_order_acquire), &kind, w)) {
            return figures_of(w);
        }
    }
    return status_figures();
}

}  // namespace internal
}  // namespace zel
