// Value filters that smooth the measured clock drift, one value per step.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../failure.hpp"

namespace zel {
namespace internal {

// Callers drive every filter through filter() and reset(), so that the
// current value is kept in one place whatever the filter does.
class abstract_filter {
public:
    explicit abstract_filter(double initial) : m_current(initial) {}

    // The chain destroys its members through base pointers.
    virtual ~abstract_filter() {}

    virtual double value() const { return m_current; }

    double filter(double x) {
        m_current = do_filter(x);
        return m_current;
    }

    void reset() {
        do_reset();
        m_current = 0.0;
    }

private:
    virtual double do_filter(double x) = 0;
    virtual void do_reset() = 0;

    double m_current;
};

// Running median over a fixed window that starts full of zeros, so the
// zeros take part until the window has been filled with real values. The
// window is a ring; its sorted copy is kept, so a step allocates nothing.
class median_filter : public abstract_filter {
public:
    explicit median_filter(std::size_t window_size)
        : abstract_filter(0.0), m_values(window_size, 0.0), m_sorted(window_size, 0.0), m_next(0) {
        // clang-format off
        assert(m_values.size()%2 != 0);
        // clang-format on
    }

private:
    double do_filter(double x) override {
        // A window of none holds the one latest value.
        if (m_values.empty()) {
            m_values.push_back(0.0);
            m_sorted.push_back(0.0);
        }
        m_values[m_next] = x;
        m_next = (m_next + 1) % m_values.size();
        // Insertion sort: the window is a handful of values.
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            const double v = m_values[i];
            std::size_t j = i;
            for (; j > 0 && v < m_sorted[j - 1]; --j) m_sorted[j] = m_sorted[j - 1];
            m_sorted[j] = v;
        }
        return m_sorted[m_sorted.size() / 2];
    }

    void do_reset() override {
        m_values.assign(m_values.size(), 0.0);
        m_next = 0;
    }

    std::vector<double> m_values;
    std::vector<double> m_sorted;
    std::size_t m_next;  // the oldest value, overwritten next
};

// First-order exponential smoother. It starts from 0.0, not from its first
// input, which the tuning round's start-up timing depends on.
class iir_filter : public abstract_filter {
public:
    explicit iir_filter(double old_weight)
        : abstract_filter(0.0), m_old_weight(old_weight), m_new_weight(1.0 - old_weight) {
        if (m_old_weight > 1.0) {
            fail<std::logic_error>("Weighting factor for old value cannot exceed 1.0 (100%)");
        }
    }

private:
    double do_filter(double x) override { return value() * m_old_weight + x * m_new_weight; }

    // The current value, which the base resets, is the whole state.
    void do_reset() override {}

    double m_old_weight;
    double m_new_weight;
};

// Passes each value through its members in order. Owns the members: each
// must be a heap object and in no other chain.
class multi_filter : public abstract_filter {
public:
    // Owns `first` from the call on: its callers hand over a fresh heap
    // object in a member initialiser, where nothing else could free it.
    explicit multi_filter(abstract_filter* first) : abstract_filter(0.0) {
        std::unique_ptr<abstract_filter> owned(first);
        if (!owned)
            fail<std::invalid_argument>("Invalid pointer passed to multi_filter::multi_filter");
        m_filters.push_back(std::move(owned));
    }

    // A copy would free the members twice.
    multi_filter(const multi_filter&) = delete;
    multi_filter& operator=(const multi_filter&) = delete;

    ~multi_filter() override {
        for (std::unique_ptr<abstract_filter>& member : m_filters) member.reset();  // front to back
    }

    // On failure the chain is unchanged and the caller keeps the filter.
    void add_filter(abstract_filter* next) {
        if (nullptr == next)
            fail<std::invalid_argument>("Invalid pointer passed to multi_filter::add_filter");
        m_filters.emplace_back();  // may throw; the caller still owns next
        m_filters.back().reset(next);
    }

    // Takes the filter whatever happens: a failed append frees it.
    void add_filter(std::unique_ptr<abstract_filter> next) {
        if (!next)
            fail<std::invalid_argument>("Invalid pointer passed to multi_filter::add_filter");
        m_filters.push_back(std::move(next));
    }

private:
    // Through each member's filter(), so every member's value stays current.
    double do_filter(double x) override {
        for (const std::unique_ptr<abstract_filter>& member : m_filters) x = member->filter(x);
        return x;
    }

    void do_reset() override {
        for (const std::unique_ptr<abstract_filter>& member : m_filters) member->reset();
    }

    std::vector<std::unique_ptr<abstract_filter>> m_filters;
};

}  // namespace internal
}  // namespace zel
