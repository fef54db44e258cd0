// Where a synchronizer's error-bound terms go: a buffer of its own, which
// its tuner's tests read, and its mirror (the provider's copy, or the
// host's page), which queries read. Whether any query asked comes from the
// mirror too; a synchronizer that no mirror serves is asked here.
#pragma once

#include <atomic>

#include "../bound/bound_buffer.hpp"
#include "publication_mirror.hpp"

namespace zel {
namespace internal {

class bound_publication {
public:
    explicit bound_publication(publication_mirror* mirror) noexcept : m_mirror(mirror) {}
    bound_publication(const bound_publication&) = delete;
    bound_publication& operator=(const bound_publication&) = delete;

    bool wanted() const noexcept {
        return m_wanted.load(std::memory_order_relaxed) || (m_mirror && m_mirror->bound_wanted());
    }
    void want() noexcept { m_wanted.store(true, std::memory_order_relaxed); }

    // The terms last published where this synchronizer publishes them, by
    // it or by one before it.
    bound_terms last() const noexcept {
        return m_mirror ? m_mirror->bound_published_last() : m_own.read();
    }

    void publish(const bound_terms& t) noexcept {
        m_own.publish(t);
        if (m_mirror) m_mirror->bound_published(t);
    }

    // The synchronizer's own copy.
    bound_terms read() const noexcept { return m_own.read(); }

private:
    publication_mirror* const m_mirror;
    bound_buffer m_own;
    std::atomic<bool> m_wanted{false};
};

}  // namespace internal
}  // namespace zel
