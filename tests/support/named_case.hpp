// Cases of a parameterised test that carry a name: test lists and failure
// messages show a case by its name, and the generated test names are it.
//
//     struct step_case : zel_test::named_case<step_case> { int step; };
//     INSTANTIATE_TEST_SUITE_P(..., ::testing::Values(step_case{"small", 1}),
//                              zel_test::case_name());
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace zel_test {

template <class Case>
struct named_case {
    const char* name;

    // An exact match for Case, so that it wins over GoogleTest's byte dump.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

struct case_name {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace zel_test
