// What the user reads of a message: one line on standard error that names
// zel once, whether or not the caller's text named it already.
#include <gtest/gtest.h>

#include <string>
#include <zel/internal/platform/telling.hpp>

namespace {

struct telling_case {
    const char* text;
    const char* line;
};

class tell_user : public testing::TestWithParam<telling_case> {};

TEST_P(tell_user, writes_one_line_that_names_zel_once) {
    testing::internal::CaptureStderr();
    zel::internal::native::tell_user(GetParam().text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    texts, tell_user,
    testing::Values(telling_case{"zel: the shared calibration page is refused",
                                 "zel: the shared calibration page is refused\n"},
                    telling_case{"Warning: failed to set thread priority",
                                 "zel: Warning: failed to set thread priority\n"},
                    telling_case{"zel:no space", "zel: zel:no space\n"},
                    telling_case{"", "zel: \n"}));

}  // namespace
