/*
 * Checks which debug_output_capture objects receive the strings given to OutputDebugStringA. A
 * capture records from its construction to the end of its scope, so texts() has to be copied out
 * while it lives. Captures nest without hiding strings from the outer one, and strings from other
 * threads arrive too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <zel/internal/platform/linux/debug_output.hpp>
#include <zel/win32.hpp>

namespace {

using zel::internal::platform::debug_output_capture;
using texts = std::vector<std::string>;

TEST(DebugOutput, IsRecordedInOrderWhileACaptureLives) {
    OutputDebugStringA("before");
    texts seen_by_outer;
    texts seen_by_inner;
    {
        debug_output_capture outer;
        OutputDebugStringA("one");
        // Null leaves no entry, whereas the empty string further down leaves one.
        OutputDebugStringA(nullptr);
        {
            debug_output_capture inner;
            OutputDebugStringA("two");
            seen_by_inner = inner.texts();
        }
        OutputDebugStringA("");
        seen_by_outer = outer.texts();
    }
    OutputDebugStringA("after");
    EXPECT_EQ(seen_by_outer, (texts{"one", "two", ""}));
    EXPECT_EQ(seen_by_inner, (texts{"two"}));
}

TEST(DebugOutput, StaysOffTheConsole) {
    debug_output_capture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    OutputDebugStringA("Warning: failed to set thread priority");
    // Each Get call also ends its redirection, so both are needed to give the streams back.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DebugOutput, ArrivesFromEveryThread) {
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    debug_output_capture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                OutputDebugStringA((std::to_string(t) + ":" + std::to_string(i)).c_str());
            }
        });
    }
    // Joining first ensures that the writers have finished before the texts are read.
    for (std::thread& writer : writers) {
        writer.join();
    }
    texts seen = capture.texts();
    texts expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            expected.push_back(std::to_string(t) + ":" + std::to_string(i));
        }
    }
    // The threads interleave differently on each run. Sorting both lists removes the order, but a
    // lost or doubled string among the 800 still shows.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
