// The kernel's and the hypervisor's figures of the system clock's error:
// adjtimex with modes 0, which reads and sets nothing, and /dev/vmclock0
// where a hypervisor provides it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cstddef>

#include "../../clock_error/kernel_clock_figures.hpp"
#include "../../clock_error/vmclock_page.hpp"

namespace zel {
namespace internal {
namespace native {

inline kernel_clock_figures read_kernel_clock_figures() noexcept {
    timex tx{};
    tx.modes = 0;
    kernel_clock_figures k;
    k.state = adjtimex(&tx);
    k.status = tx.status;
    k.maxerror_us = tx.maxerror;
    k.esterror_us = tx.esterror;
    k.offset = tx.offset;
    k.freq = tx.freq;
    return k;
}

inline clock_error_reading read_kernel_clock_error() noexcept {
    return reading_from_kernel_clock(read_kernel_clock_figures());
}

constexpr const char* vmclock_device = "/dev/vmclock0";

// Reads the page with pread, a whole consistent copy or a fault.
inline vmclock::page_fault read_vmclock_file(const char* path, vmclock::snapshot& out) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return vmclock::page_fault::truncated;
    unsigned char page[256];
    auto copy = [fd](unsigned char* buffer, std::size_t capacity) -> std::size_t {
        std::size_t done = 0;
        while (done < capacity) {
            const ssize_t got = pread(fd, buffer + done, capacity - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
    const vmclock::page_fault fault = vmclock::read_page(copy, page, sizeof page, out);
    close(fd);
    return fault;
}

// The page's bound, or unknown where there is no page or it cannot be read.
inline clock_error_reading read_vmclock_clock_error(const char* path, bool has_known_marker,
                                                    std::uint64_t known_marker) noexcept {
    vmclock::snapshot s;
    if (read_vmclock_file(path, s) != vmclock::page_fault::none)
        return unknown_clock_error(clock_error_source::vmclock);
    return vmclock::reading_from_page(s, has_known_marker, known_marker);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
