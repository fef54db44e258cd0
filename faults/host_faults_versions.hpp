// The status fields only some versions of zel have, read where they are,
// so that one harness builds against either.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <zel/status.hpp>

namespace host_faults {

// Finds at compile time whether a status type has both role and role_reason, and lets the harness
// read them the same way either way. role_of() and reason_of() branch on has_role and give no_role
// or null without the fields; role_name() turns the number into a row's text.
template <class S, class = void>
struct has_role : std::false_type {};
template <class S>
struct has_role<S, std::void_t<decltype(std::declval<const S&>().role),
                               decltype(std::declval<const S&>().role_reason)>> : std::true_type {};

constexpr int no_role = -1;

template <class S>
inline int role_of(const S& s) {
    // The branch not chosen is never instantiated, so s.role need not exist for this to compile.
    if constexpr (has_role<S>::value) {
        return static_cast<int>(s.role);
    } else {
        static_cast<void>(s);
        return no_role;
    }
}

template <class S>
inline const char* reason_of(const S& s) {
    if constexpr (has_role<S>::value) {
        return s.role_reason;
    } else {
        static_cast<void>(s);
        return nullptr;
    }
}

inline std::string role_name(int role) {
    switch (role) {
        case no_role:
            return "n/a";
        case 0:
            return "own";
        case 1:
            return "publisher";
        case 2:
            return "follower";
        case 3:
            return "fallback";
        default:
            return "role " + std::to_string(role);
    }
}

}  // namespace host_faults
