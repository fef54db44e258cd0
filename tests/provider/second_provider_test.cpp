// Modules that each have zel header-only and hide their symbols have a
// provider each: the second is said once on standard error, and every one
// keeps the time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <zel/time_provider.hpp>

#include <gtest/gtest.h>

extern "C" const void* zel_test_module_a(zel::FILETIME* ft);
extern "C" const void* zel_test_module_b(zel::FILETIME* ft);

namespace {

// Standard error while `body` runs, through a file.
template <class Body>
std::string standard_error_of(Body body) {
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    body();
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(second_provider, is_said_once_and_each_keeps_the_time) {
    zel::FILETIME times[3] = {};
    std::chrono::system_clock::time_point system[3];
    const void* providers[3] = {};
    const std::string said = standard_error_of([&] {
        providers[0] = zel::time_provider::instance().get_file_time(&times[0])
                           ? &zel::time_provider::instance()
                           : nullptr;
        system[0] = std::chrono::system_clock::now();
        providers[1] = zel_test_module_a(&times[1]);
        system[1] = std::chrono::system_clock::now();
        providers[2] = zel_test_module_b(&times[2]);
        system[2] = std::chrono::system_clock::now();
    });
    ASSERT_NE(providers[0], nullptr);
    ASSERT_NE(providers[1], nullptr);
    ASSERT_NE(providers[2], nullptr);
    EXPECT_NE(providers[0], providers[1]) << "the hidden modules have providers of their own";
    EXPECT_NE(providers[1], providers[2]);
    EXPECT_EQ(count_of(said, "zel: a second zel::time_provider in this process"), 1u) << said;
    EXPECT_NE(said.find("BUILD_SHARED_LIBS"), std::string::npos) << "it says how to avoid it";
    // Each module's time is the system's, to within far less than a tick.
    for (int i = 0; i < 3; ++i) {
        const auto units = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(times[i].dwHighDateTime) << 32 | times[i].dwLowDateTime);
        const std::int64_t unix_epoch_units = 116444736000000000;
        const auto system_units =
            std::chrono::duration_cast<std::chrono::microseconds>(system[i].time_since_epoch())
                .count() *
            10;
        EXPECT_NEAR(static_cast<double>(units - unix_epoch_units),
                    static_cast<double>(system_units), 1e5)
            << "module " << i;
    }
}

}  // namespace
