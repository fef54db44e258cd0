// The hypervisor's vmclock page, from files made as the device's page: a
// valid page, one caught mid-update, a wrong magic, a changed disruption
// marker and a truncated file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "zel/internal/clock_error/vmclock_page.hpp"
#include "zel/internal/platform/unix/clock_error_sources.hpp"

namespace {

namespace internal = zel::internal;
namespace vmclock = internal::vmclock;
namespace wire = internal::wire;
using internal::clock_error_status;

using page_bytes = std::array<unsigned char, 4096>;

// Builds a page that passes every check, which the tests then spoil in one place. Fields are
// little-endian, and those not stored stay zero. The sequence count of 42 is even, which marks a
// page that is not being updated.
page_bytes synchronised_page(std::uint64_t marker = 0x1122334455667788ull) {
    page_bytes p{};
    wire::store_le<4>(&p[vmclock::at_magic], vmclock::magic);
    wire::store_le<4>(&p[vmclock::at_size], p.size());
    wire::store_le<2>(&p[vmclock::at_version], 1);
    p[vmclock::at_counter_id] = 1;  // the TSC
    p[vmclock::at_time_type] = vmclock::time_utc;
    wire::store_le<4>(&p[vmclock::at_seq_count], 42);
    wire::store_le<8>(&p[vmclock::at_disruption_marker], marker);
    wire::store_le<8>(&p[vmclock::at_flags],
                      vmclock::flag_time_maxerror_valid | vmclock::flag_time_esterror_valid);
    p[vmclock::at_clock_status] = vmclock::status_synchronised;
    wire::store_le<8>(&p[vmclock::at_counter_value], 123456789);
    wire::store_le<8>(&p[vmclock::at_time_sec], 1798934400);
    // The two errors differ on purpose, so that a reader taking the estimated error for the
    // maximum one gives a visibly wrong bound.
    wire::store_le<8>(&p[vmclock::at_time_esterror_ns], 3000);
    wire::store_le<8>(&p[vmclock::at_time_maxerror_ns], 25000);
    return p;
}

// Gives each test a temporary file in place of the device, and reads it through the same
// path-taking functions of the native source. Tests call write_page first, since SetUp leaves the
// file empty.
class VmclockFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/zel_vmclock_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }

    // Replaces the whole content of the file. A size below 4096 makes a truncated page, and a
    // larger one would read past the array.
    void write_page(const page_bytes& p, std::size_t size = 4096) {
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, p.data(), size), static_cast<ssize_t>(size));
        close(fd);
    }
    // Reports why a page was refused, while reading below shows what a caller gets from the same
    // file as a clock error.
    vmclock::page_fault read(vmclock::snapshot& s) {
        return internal::native::read_vmclock_file(path_.c_str(), s);
    }
    // The marker is the one remembered from an earlier reading. With has_marker false there is
    // nothing to compare, as on a first reading.
    internal::clock_error_reading reading(bool has_marker = false, std::uint64_t marker = 0) {
        return internal::native::read_vmclock_clock_error(path_.c_str(), has_marker, marker);
    }

    std::string path_;
};

TEST_F(VmclockFile, ReadsAValidPage) {
    write_page(synchronised_page());
    vmclock::snapshot s;
    ASSERT_EQ(read(s), vmclock::page_fault::none);
    EXPECT_EQ(s.seq_count, 42u);
    EXPECT_EQ(s.disruption_marker, 0x1122334455667788ull);
    EXPECT_EQ(s.counter_value, 123456789u);
    EXPECT_EQ(s.time_sec, 1798934400u);
    EXPECT_EQ(s.time_esterror_ns, 3000u);
    const auto r = reading();
    EXPECT_EQ(r.status, clock_error_status::synchronised);
    EXPECT_EQ(r.source, internal::clock_error_source::vmclock);
    // The bound is the maximum error, 25000 ns, and not the estimated error of 3000 ns.
    EXPECT_DOUBLE_EQ(r.bound_seconds, 25e-6);
    EXPECT_EQ(r.disruption_marker, 0x1122334455667788ull);
    // The same marker as the last reading: still synchronised.
    EXPECT_EQ(reading(true, 0x1122334455667788ull).status, clock_error_status::synchronised);
}

// Each damaged page is read twice: once for the exact fault, and once to show that the fault ends
// as an unknown reading without a bound.
TEST_F(VmclockFile, RefusesPagesThatAreNotWhole) {
    struct {
        const char* name;
        std::size_t at;
        std::uint32_t value;
        std::size_t size;
        vmclock::page_fault expected;
    } cases[] = {
        {"odd_seq_count", vmclock::at_seq_count, 43, 4096, vmclock::page_fault::torn},
        {"wrong_magic", vmclock::at_magic, 0x4b4c4357, 4096, vmclock::page_fault::wrong_magic},
        {"version_2", vmclock::at_version, 2, 4096, vmclock::page_fault::wrong_version},
        {"says_it_is_small", vmclock::at_size, 64, 4096, vmclock::page_fault::truncated},
        {"truncated_file", 0, vmclock::magic, 100, vmclock::page_fault::truncated},
        {"empty_file", 0, vmclock::magic, 0, vmclock::page_fault::truncated},
    };
    for (const auto& c : cases) {
        auto p = synchronised_page();
        // Stores four bytes whatever the field's width. The version has two, so that row also
        // zeroes the two bytes after it, and the version must still be the fault reported. The two
        // truncated-file rows put the right magic back at offset 0, leaving the length as the only
        // fault.
        wire::store_le<4>(&p[c.at], c.value);
        write_page(p, c.size);
        vmclock::snapshot s;
        EXPECT_EQ(read(s), c.expected) << c.name;
        const auto r = reading();
        EXPECT_EQ(r.status, clock_error_status::unknown) << c.name;
        EXPECT_FALSE(r.has_bound()) << c.name;
    }
    // A missing file must be reported like one that is too short. TearDown then unlinks a path
    // that is already gone and ignores the result.
    unlink(path_.c_str());
    vmclock::snapshot s;
    EXPECT_EQ(read(s), vmclock::page_fault::truncated) << "no file";
    EXPECT_FALSE(reading().has_bound());
}

// The page is otherwise synchronised with a valid maximum error, so the changed marker alone must
// take the bound away. The reading carries the page's marker, 0xaaaa, and not the remembered
// 0x5555.
TEST_F(VmclockFile, AChangedMarkerReadsAsDisrupted) {
    write_page(synchronised_page(0xaaaa));
    const auto r = reading(true, 0x5555);
    EXPECT_EQ(r.status, clock_error_status::disrupted);
    EXPECT_FALSE(r.has_bound());
    EXPECT_EQ(r.disruption_marker, 0xaaaau);
}

// These pages are whole and decode without a fault, but each lacks one condition for a bound: a
// synchronised status, UTC time, or a maximum error flagged as valid.
TEST_F(VmclockFile, GivesNoBoundUnlessSynchronisedToUtcWithAValidMaxerror) {
    struct {
        const char* name;
        std::size_t at;
        unsigned char value;
    } cases[] = {
        {"free_running", vmclock::at_clock_status, 3}, {"unreliable", vmclock::at_clock_status, 4},
        {"initialising", vmclock::at_clock_status, 1}, {"tai", vmclock::at_time_type, 1},
        {"maxerror_not_valid", vmclock::at_flags, 0},
    };
    for (const auto& c : cases) {
        auto p = synchronised_page();
        // Replaces a single byte. For the flags this clears the lowest byte of a little-endian
        // field, so the last row needs the maxerror flag to lie in that byte.
        p[c.at] = c.value;
        write_page(p);
        EXPECT_EQ(reading().status, clock_error_status::unknown) << c.name;
    }
}

// A page that is mid-update on every copy is given up after a few tries,
// and one that settles is read.
TEST(VmclockPage, RetriesATornCopyAndGivesUp) {
    auto page = synchronised_page();
    int copies = 0;
    // The first two calls show the odd count 7, an update in progress, and later ones the even
    // count 8, so success takes at least three calls.
    auto settling = [&](unsigned char* buffer, std::size_t capacity) {
        ++copies;
        wire::store_le<4>(&page[vmclock::at_seq_count], copies < 3 ? 7 : 8);
        const std::size_t n = capacity < page.size() ? capacity : page.size();
        std::copy(page.begin(), page.begin() + static_cast<long>(n), buffer);
        return n;
    };
    // Much smaller than the page, so the copy functions clamp to the capacity and the reader must
    // manage with the start of the page.
    unsigned char buffer[256];
    vmclock::snapshot s;
    EXPECT_EQ(vmclock::read_page(settling, buffer, sizeof buffer, s), vmclock::page_fault::none);
    EXPECT_EQ(s.seq_count, 8u);

    // Changes between the copy and the second look at seq_count, each time.
    std::uint32_t seq = 10;
    // The count is even on every call but differs from the last: 10, 12, 14 and so on. A test for
    // odd counts would accept each copy, so only comparing the count before and after can find
    // these torn, and the number of tries must be limited for the call to return.
    auto changing = [&](unsigned char* out, std::size_t capacity) {
        wire::store_le<4>(&page[vmclock::at_seq_count], seq);
        seq += 2;
        const std::size_t n = capacity < page.size() ? capacity : page.size();
        std::copy(page.begin(), page.begin() + static_cast<long>(n), out);
        return n;
    };
    EXPECT_EQ(vmclock::read_page(changing, buffer, sizeof buffer, s), vmclock::page_fault::torn);
}

}  // namespace
