// A reference clock for chrony through the NTP shared-memory driver: the
// segment of key 0x4e545030 + unit that ntpd and chrony read ("refclock
// SHM"), into which this writer puts samples of a made-up true time.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace zel_test {

// The segment as the drivers read it, field for field, in this machine's C
// layout.
struct ntp_shm_segment {
    int mode;  // 1: the reader checks count around its copy
    volatile int count;
    time_t clock_seconds;  // the reference's time of the sample
    int clock_microseconds;
    time_t receive_seconds;  // the system clock's time of the same instant
    int receive_microseconds;
    int leap;
    int precision;  // log2 seconds
    int nsamples;
    volatile int valid;
    unsigned clock_nanoseconds;
    unsigned receive_nanoseconds;
    int dummy[8];
};

constexpr key_t ntp_shm_key_base = 0x4e545030;

class ntp_shm_writer {
public:
    // Creates the segment of a unit no one else uses, from first_unit on.
    explicit ntp_shm_writer(int first_unit) {
        for (int unit = first_unit; unit < first_unit + 64; ++unit) {
            const int id = shmget(ntp_shm_key_base + unit, sizeof(ntp_shm_segment),
                                  IPC_CREAT | IPC_EXCL | 0600);
            if (id < 0) continue;
            void* at = shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1)) {
                shmctl(id, IPC_RMID, nullptr);
                continue;
            }
            id_ = id;
            unit_ = unit;
            segment_ = static_cast<ntp_shm_segment*>(at);
            segment_->mode = 1;
            segment_->precision = -20;
            return;
        }
    }
    ~ntp_shm_writer() {
        if (segment_ != nullptr) shmdt(segment_);
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    }
    ntp_shm_writer(const ntp_shm_writer&) = delete;
    ntp_shm_writer& operator=(const ntp_shm_writer&) = delete;

    bool ready() const { return segment_ != nullptr; }
    int unit() const { return unit_; }

    // One sample: the reference reads the system clock's now plus offset.
    void write(std::int64_t offset_ns) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t receive =
            static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        write_sample(receive, receive + offset_ns);
    }

    // One sample: the reference read truth_ns (ns since 1970) when the
    // system clock read receive_ns.
    void write_sample(std::int64_t receive_ns, std::int64_t truth_ns) {
        ntp_shm_segment& s = *segment_;
        s.valid = 0;
        ++s.count;
        full_barrier();
        s.clock_seconds = static_cast<time_t>(truth_ns / 1000000000);
        s.clock_nanoseconds = static_cast<unsigned>(truth_ns % 1000000000);
        s.clock_microseconds = static_cast<int>(s.clock_nanoseconds / 1000);
        s.receive_seconds = static_cast<time_t>(receive_ns / 1000000000);
        s.receive_nanoseconds = static_cast<unsigned>(receive_ns % 1000000000);
        s.receive_microseconds = static_cast<int>(s.receive_nanoseconds / 1000);
        s.leap = 0;
        full_barrier();
        ++s.count;
        s.valid = 1;
    }

private:
    // The reader is chrony, another process, which no sanitizer follows;
    // ThreadSanitizer refuses std::atomic_thread_fence, and the builtin
    // barrier orders the segment's stores just the same.
    static void full_barrier() noexcept { __sync_synchronize(); }

    int id_ = -1;
    int unit_ = -1;
    ntp_shm_segment* segment_ = nullptr;
};

}  // namespace zel_test
