/*
 * Runs scripted sequences of inputs, resets and reads through median, smoothing and chained
 * filters, and compares each result with numbers worked out by hand. A script carries a factory,
 * so its test builds a fresh filter and then plays the steps in order against the state the
 * earlier ones left. Separate tests cover what a script cannot show: the order in which a chain
 * drives and destroys its members, the values the members hold inside it, and the messages and
 * state after a rejected argument.
 */
#include <zel/internal/sync/filters.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "named_case.hpp"

namespace {

using zel::internal::abstract_filter;
using zel::internal::iir_filter;
using zel::internal::median_filter;
using zel::internal::multi_filter;

// One step of a script run against a fresh filter.
struct step {
    // A reset step uses neither number below, and a value step uses only expected.
    enum kind { filter, reset, value } op;
    double input;
    double expected;
};

step in(double x, double expected) {
    return {step::filter, x, expected};
}
step reset_step() {
    return {step::reset, 0.0, 0.0};
}
step value_is(double expected) {
    return {step::value, 0.0, expected};
}

struct script : zel_test::named_case<script> {
    // A factory and not a filter: the parameter stays copyable, and no state leaks from one test
    // into another.
    std::function<std::unique_ptr<abstract_filter>()> make;
    double tolerance;  // 0.0 where the arithmetic is exact
    std::vector<step> steps;
};

std::unique_ptr<abstract_filter> median(std::size_t window) {
    return std::unique_ptr<abstract_filter>(new median_filter(window));
}

std::unique_ptr<abstract_filter> smoother(double old_weight) {
    return std::unique_ptr<abstract_filter>(new iir_filter(old_weight));
}

// The synchronizer's drift filter.
std::unique_ptr<multi_filter> drift_chain() {
    // The concrete type is returned because callers also need add_filter, which they do not reach
    // through abstract_filter here.
    std::unique_ptr<multi_filter> chain(new multi_filter(new median_filter(3)));
    chain->add_filter(new iir_filter(0.6));
    return chain;
}

void expect_near_or_equal(double expected, double actual, double tolerance) {
    // Zero selects exact comparison, so a script with rounding in its arithmetic must give a
    // positive tolerance.
    if (tolerance == 0.0) {
        EXPECT_EQ(expected, actual);
    } else {
        EXPECT_NEAR(expected, actual, tolerance);
    }
}

// Does not reset the filter first, so a second call on the same filter carries on from where the
// first one stopped.
void run(abstract_filter& f, const std::vector<step>& steps, double tolerance) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const step& s = steps[i];
        switch (s.op) {
            case step::filter:
                expect_near_or_equal(s.expected, f.filter(s.input), tolerance);
                // The stored value must agree with the one just returned.
                expect_near_or_equal(s.expected, f.value(), tolerance);
                break;
            case step::reset:
                f.reset();
                break;
            case step::value:
                expect_near_or_equal(s.expected, f.value(), tolerance);
                break;
        }
    }
}

class FilterScript : public ::testing::TestWithParam<script> {};

TEST_P(FilterScript, ProducesTheExpectedOutputs) {
    std::unique_ptr<abstract_filter> f = GetParam().make();
    run(*f, GetParam().steps, GetParam().tolerance);
}

const double tight = 1e-12;

// Each expected output depends on all the steps before it. In median_of_5, the fourth input leaves
// 9, -9, 4, 7 and one starting zero, whose middle is 4. The smoother at 0.6 gives 0.4 * 10 = 4,
// then 0.6 * 4 + 4 = 6.4. In drift_chain the medians of 1, 2, 3 are 0, 1, 2, which smooth to 0,
// 0.4 and 0.6 * 0.4 + 0.4 * 2 = 1.04.
const script scripts[] = {
    // The zeros the window starts with take part until it holds real values.
    {"median_of_3",
     [] { return median(3); },
     0.0,
     {value_is(0), in(5, 0), in(7, 5), in(6, 6), in(1, 6), reset_step(), value_is(0), in(9, 0),
      in(9, 9)}},
    {"median_of_3_negative_start", [] { return median(3); }, 0.0, {in(-4, 0), in(-5, -4)}},
    {"median_of_1", [] { return median(1); }, 0.0, {in(5, 5), in(-3, -3), in(2.5, 2.5)}},
    {"median_of_5",
     [] { return median(5); },
     0.0,
     {in(9, 0), in(-9, 0), in(4, 0), in(7, 4), in(8, 7), in(-1, 4)}},
    {"smoother_0_6",
     [] { return smoother(0.6); },
     tight,
     {value_is(0), in(10, 4), in(10, 6.4), in(10, 7.84), reset_step(), value_is(0), in(10, 4)}},
    {"smoother_1_0_never_moves", [] { return smoother(1.0); }, 0.0, {in(10, 0), in(-5, 0)}},
    {"smoother_0_0_passes_through", [] { return smoother(0.0); }, 0.0, {in(10, 10), in(-3, -3)}},
    // Median first, then the smoother: exactly 0.0 first after every reset.
    {"drift_chain",
     [] { return std::unique_ptr<abstract_filter>(drift_chain()); },
     tight,
     {value_is(0), in(1, 0), in(2, 0.4), in(3, 1.04), value_is(1.04), reset_step(), value_is(0),
      in(5, 0), in(5, 2)}},
};

INSTANTIATE_TEST_SUITE_P(Filters, FilterScript, ::testing::ValuesIn(scripts),
                         zel_test::case_name());

// Records what the chain does to it, so order and ownership show.
class probe_filter : public abstract_filter {
public:
    probe_filter(std::string name, double scale, double offset, std::vector<std::string>* log)
        : abstract_filter(0.0), m_name(name), m_scale(scale), m_offset(offset), m_log(log) {}
    // Writes to the log while being destroyed, so the log must outlive the filter.
    ~probe_filter() override { m_log->push_back("~" + m_name); }

private:
    double do_filter(double x) override {
        m_log->push_back(m_name + " filter");
        return x * m_scale + m_offset;
    }
    void do_reset() override { m_log->push_back(m_name + " reset"); }

    std::string m_name;
    double m_scale;
    double m_offset;
    std::vector<std::string>* m_log;
};

TEST(FilterChain, RunsResetsAndDestroysMembersFrontToBack) {
    std::vector<std::string> log;
    {
        // The inner scope destroys the chain before the log is compared, which puts the destructor
        // entries in it.
        multi_filter chain(new probe_filter("double", 2.0, 0.0, &log));
        chain.add_filter(new probe_filter("add one", 1.0, 1.0, &log));
        // The order shows in the number too: 3 * 2 + 1 is 7, while adding first would give 8.
        EXPECT_EQ(7.0, chain.filter(3.0));
        chain.reset();
        EXPECT_EQ(0.0, chain.value());
    }
    const std::vector<std::string> expected = {"double filter", "add one filter", "double reset",
                                               "add one reset", "~double",        "~add one"};
    EXPECT_EQ(expected, log);
}

TEST(FilterChain, KeepsEveryMembersValueCurrent) {
    // The chain takes ownership of both; these pointers only observe, and are valid as long as the
    // chain lives.
    median_filter* first = new median_filter(3);
    iir_filter* second = new iir_filter(0.6);
    multi_filter chain(first);
    chain.add_filter(second);

    chain.filter(1.0);
    chain.filter(2.0);
    // The window holds 0, 1, 2, so the median is 1 and the smoother moves from 0 to 0.4 * 1.
    EXPECT_EQ(1.0, first->value());
    EXPECT_NEAR(0.4, second->value(), tight);

    chain.reset();
    EXPECT_EQ(0.0, first->value());
    EXPECT_EQ(0.0, second->value());
}

// Exception comes first because callers must name it, while Action is deduced. An exception of
// another type passes through and fails the test.
template <class Exception, class Action>
std::string message_of(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

TEST(FilterRejections, CarryTheirMessages) {
    EXPECT_EQ("Weighting factor for old value cannot exceed 1.0 (100%)",
              message_of<std::logic_error>([] { iir_filter f(1.01); }));
    EXPECT_EQ("Invalid pointer passed to multi_filter::multi_filter",
              message_of<std::invalid_argument>([] { multi_filter f(nullptr); }));
    EXPECT_EQ("Invalid pointer passed to multi_filter::add_filter",
              message_of<std::invalid_argument>([] { drift_chain()->add_filter(nullptr); }));

    // Only weights above 1.0 are refused.
    EXPECT_NO_THROW(iir_filter(-0.5));
    // NaN compares false with 1.0, so it does not count as above it.
    EXPECT_NO_THROW(iir_filter{std::numeric_limits<double>::quiet_NaN()});
}

TEST(FilterRejections, FailedAddLeavesTheChainAsItWas) {
    std::unique_ptr<multi_filter> chain = drift_chain();
    run(*chain, {in(1, 0)}, tight);
    EXPECT_THROW(chain->add_filter(nullptr), std::invalid_argument);
    // 0.4 needs the earlier 1 still in the window: had the failed call cleared it, the median of
    // 0, 0, 2 would give 0.
    run(*chain, {value_is(0), in(2, 0.4), in(3, 1.04)}, tight);
}

}  // namespace
