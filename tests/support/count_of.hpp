// How often a text holds a phrase: the messages a test expects once.
#pragma once

#include <cstddef>
#include <string>

namespace zel_test {

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace zel_test
