// Every tracking mode, from the settings to what status and metrics say of
// it: one member chooses it, one function makes its policy, and the shared
// page is named for it.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <zel/internal/host/page.hpp>
#include <zel/internal/sync/synchronizer.hpp>
#include <zel/openmetrics.hpp>

#include "fake_platform.hpp"

namespace {

using zel::tracking_mode;
using zel_test::fake_machine;
using zel_test::fake_platform;

// Every mode the settings know: those with a name.
std::vector<tracking_mode> every_mode() {
    std::vector<tracking_mode> modes;
    // The modes are found by counting up from 0 until a value has no name, so this relies on their
    // values running on without a gap: a mode after a gap would go untested by the cases below.
    for (int m = 0; zel::tracking_mode_name(static_cast<tracking_mode>(m)); ++m) {
        modes.push_back(static_cast<tracking_mode>(m));
    }
    return modes;
}

TEST(tracking_modes, each_runs_its_own_policy_and_says_so_in_status_and_metrics) {
    std::set<std::uint64_t> digests;
    std::set<std::string> policies;
    std::size_t settings_tried = 0;
    for (const tracking_mode mode : every_mode()) {
        const std::string name = zel::tracking_mode_name(mode);
        // Taken by copy, as the mode is overwritten next. Each mode is thus tried on the default
        // settings and on the precise ones, whatever mode those start with.
        for (zel::settings s : {zel::settings(), zel::settings::precise()}) {
            s.mode = mode;
            SCOPED_TRACE(name + (s.source == zel::sync_source::precise_time ? ", precise" : ""));
            ASSERT_EQ(mode, s.tracking());
            ASSERT_EQ(nullptr, s.why_invalid());
            // Declared before the synchronizer, so that it is destroyed after it.
            fake_machine os;
            zel::internal::basic_synchronizer<fake_platform> sync{s};
            zel::internal::multi_filter filter(new zel::internal::median_filter(3));
            // Only the type of the policy made from these inputs is compared, not what it computes
            // from them.
            const zel::internal::policy_inputs in{1e-6, 1e-6,  0.0,  0.01, 10.0,
                                                  0.5,  false, true, 1.0,  filter};
            const auto made = zel::internal::policy_of(mode).make(in);
            const zel::internal::round_policy& expected = *made;
            const zel::internal::round_policy& chosen = sync.policy();
            // Through a reference to a polymorphic base, typeid gives the type of the object
            // itself, so this compares the concrete policies.
            EXPECT_EQ(typeid(expected), typeid(chosen));
            policies.insert(typeid(expected).name());

            zel::provider_status status;
            sync.status(status);
            EXPECT_EQ(mode, status.mode);
            std::ostringstream text;
            zel::write_metrics(text, status, zel::metrics_format::openmetrics);
            EXPECT_NE(std::string::npos, text.str().find("mode=\"" + name + "\"")) << text.str();
            digests.insert(zel::internal::settings_digest(s));
            ++settings_tried;
        }
    }
    // The sets drop duplicates, so a shared entry shows as a smaller size. A mode adds its policy
    // twice, once per settings, which counts once; its two digests must differ, so n modes need n
    // policies and 2n digests.
    EXPECT_EQ(every_mode().size(), policies.size()) << "two modes run one policy";
    EXPECT_EQ(settings_tried, digests.size()) << "two modes would share a page";
}

// `continuous`, the earlier spelling, means what it did wherever it is set.
TEST(tracking_modes, the_earlier_spelling_chooses_the_mode_where_it_is_set) {
    struct spelling {
        tracking_mode mode;
        int continuous;  // -1 left alone, else set to this
        tracking_mode in_force;
    };
    for (const spelling& c : {spelling{tracking_mode::stepping, -1, tracking_mode::stepping},
                              spelling{tracking_mode::continuous, -1, tracking_mode::continuous},
                              spelling{tracking_mode::stepping, 1, tracking_mode::continuous},
                              spelling{tracking_mode::continuous, 0, tracking_mode::stepping},
                              spelling{tracking_mode::continuous, 1, tracking_mode::continuous}}) {
        zel::settings s;
        s.mode = c.mode;
        // Once set, this member overrides the mode, in both directions: continuous with 0 gives
        // stepping, stepping with 1 gives continuous. At -1 it stays unset and the mode decides.
        if (c.continuous >= 0) s.continuous = c.continuous == 1;
        EXPECT_EQ(c.in_force, s.tracking()) << static_cast<int>(c.mode) << " " << c.continuous;
        zel::settings same_in_force;
        same_in_force.mode = c.in_force;
        // The digest must follow the mode in force, not how it was spelled: continuous with 0 has
        // to match plain stepping.
        EXPECT_EQ(zel::internal::settings_digest(same_in_force), zel::internal::settings_digest(s))
            << "one mode in force, one page";
    }
    EXPECT_EQ(tracking_mode::continuous, zel::settings::precise().tracking());
    EXPECT_EQ(tracking_mode::continuous, zel::settings::continuous_ticks().tracking());
    zel::settings unknown;
    // Named modes run from 0 to n - 1, so their count n is the first value without a name.
    unknown.mode = static_cast<tracking_mode>(every_mode().size());
    EXPECT_STREQ("zel::settings: mode must be one of zel::tracking_mode's values",
                 unknown.why_invalid());
}

}  // namespace
