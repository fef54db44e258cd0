// The provider outlives its last reader: a static destructor that runs
// after the provider's exit work, or a thread still reading while main
// returns, gets a time from the last calibration. Each case runs in a
// forked child that makes its own provider and leaves through std::exit,
// as a return from main does; under AddressSanitizer a read of freed
// memory ends the child with a report.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zel/clock.hpp>
#include <zel/file_time.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "forked_child.hpp"
#include "reference_clock.hpp"

namespace {

// Exit statuses of a child whose reads went wrong.
constexpr int disagrees = 3;
constexpr int stepped_back = 4;

// A reading within 5 ms of the system clock read around it.
bool agrees_with_the_system_clock() {
    constexpr std::uint64_t slack = 50000;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    zel::FILETIME ft;
    if (!zel_test::precise_system_time(&before) ||
        !zel::time_provider::instance().get_file_time(&ft) ||
        !zel_test::precise_system_time(&after)) {
        return false;
    }
    const std::uint64_t now = zel::file_time(&ft).units();
    return now + slack >= before && now <= after + slack;
}

void on_sync(zel::sync_sample*, void*, int) {}

// Made before the provider, so destroyed after its exit work.
struct reads_when_destroyed {
    ~reads_when_destroyed() {
        zel::time_provider& provider = zel::time_provider::instance();
        zel::SYSTEMTIME st;
        zel::FILETIME ft;
        const bool answers = agrees_with_the_system_clock() &&
                             provider.counter_to_file_time(provider.get_counter(), &ft) &&
                             provider.get_system_time(&st) &&
                             zel::clock::now().time_since_epoch().count() != 0;
        zel::statistics& registry = provider.get_statistics();
        const bool registers =
            registry.remove_sync_callback(registry.add_sync_callback(&on_sync, nullptr));
        if (!answers || !registers) _exit(disagrees);
    }
};

int static_made_before_the_provider() {
    static reads_when_destroyed reader;
    zel::time_provider::configure(zel::settings::precise());
    zel::time_provider::instance();
    return 0;
}

// Reads back to back until the process is gone.
int thread_reading_while_main_returns() {
    zel::time_provider::configure(zel::settings::precise());
    zel::time_provider& provider = zel::time_provider::instance();
    static std::atomic<bool> reading{false};
    std::thread([&provider] {
        std::uint64_t last = 0;
        for (;;) {
            zel::FILETIME ft;
            if (!provider.get_file_time(&ft)) _exit(disagrees);
            const std::uint64_t now = zel::file_time(&ft).units();
            if (now < last) _exit(stepped_back);
            last = now;
            reading.store(true, std::memory_order_relaxed);
        }
    }).detach();
    while (!reading.load(std::memory_order_relaxed)) std::this_thread::yield();
    return agrees_with_the_system_clock() ? 0 : disagrees;
}

TEST(provider_lifetime, answers_readers_during_and_after_the_static_destructors) {
    struct {
        const char* what;
        int (*body)();
    } const cases[] = {
        {"a static made before the provider reads in its destructor",
         &static_made_before_the_provider},
        {"a thread still reads while main returns", &thread_reading_while_main_returns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zel_test::run_in_forked_child(c.body, zel_test::child_exit::by_exit),
                  "exited with 0");
    }
}

}  // namespace
