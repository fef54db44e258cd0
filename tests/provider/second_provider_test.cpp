// Modules that each have their own copy of zel have a provider each: the
// second is said once on standard error, however the module was built and
// loaded, and every one keeps the time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zel/time_provider.hpp>

#include <gtest/gtest.h>

#include "count_of.hpp"
#include "emulated.hpp"
#include "forked_child.hpp"
#include "named_case.hpp"

extern char** environ;

extern "C" const void* zel_test_module_a(zel::FILETIME* ft);
extern "C" const void* zel_test_module_b(zel::FILETIME* ft);

namespace {

using zel_test::count_of;

const char notice[] = "zel: a second zel::time_provider in this process";

// The whole text of an open file.
std::string text_of(std::FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

// Standard error while `body` runs, through a file.
template <class Body>
std::string standard_error_of(Body body) {
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    body();
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    const std::string text = text_of(capture);
    std::fclose(capture);
    return text;
}

// Header-only: linked with the static library, the modules would give the
// program theirs.
#if !defined(ZEL_COMPILED_LIB)
TEST(second_provider, is_said_once_and_each_keeps_the_time) {
    zel::FILETIME times[3] = {};
    std::chrono::system_clock::time_point system[3];
    const void* providers[3] = {};
    const std::string said = standard_error_of([&] {
        providers[0] = zel::time_provider::instance().get_file_time(&times[0])
                           ? &zel::time_provider::instance()
                           : nullptr;
        system[0] = std::chrono::system_clock::now();
        providers[1] = zel_test_module_a(&times[1]);
        system[1] = std::chrono::system_clock::now();
        providers[2] = zel_test_module_b(&times[2]);
        system[2] = std::chrono::system_clock::now();
    });
    ASSERT_NE(providers[0], nullptr);
    ASSERT_NE(providers[1], nullptr);
    ASSERT_NE(providers[2], nullptr);
    EXPECT_NE(providers[0], providers[1]) << "the hidden modules have providers of their own";
    EXPECT_NE(providers[1], providers[2]);
    EXPECT_EQ(count_of(said, notice), 1u) << said;
    EXPECT_NE(said.find("BUILD_SHARED_LIBS"), std::string::npos) << "it says how to avoid it";
    // Each module's time is the system's, to within far less than a tick.
    for (int i = 0; i < 3; ++i) {
        const auto units = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(times[i].dwHighDateTime) << 32 | times[i].dwLowDateTime);
        const std::int64_t unix_epoch_units = 116444736000000000;
        const auto system_units =
            std::chrono::duration_cast<std::chrono::microseconds>(system[i].time_since_epoch())
                .count() *
            10;
        EXPECT_NEAR(static_cast<double>(units - unix_epoch_units),
                    static_cast<double>(system_units), 1e5)
            << "module " << i;
    }
}

#endif

// A process of second_provider_case, and what it wrote.
struct case_run {
    std::string ended;  // as run_in_forked_child says it
    std::string out;
    std::string err;
};

case_run run_case(const std::string& program, const std::vector<std::string>& args) {
    case_run run;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<char*> argv;
    std::string path = std::string(ZEL_TEST_CASE_DIR "/") + program;
    argv.push_back(&path[0]);
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.ended = "not started";
    } else {
        // A hang guard only.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.ended = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                      : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    run.out = text_of(out);
    run.err = text_of(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

// A shared library's path and entry, as second_provider_case opens it.
std::string opened(const char* path, const char* flavour) {
    return std::string(path) + ":zel_test_module_" + flavour;
}

struct census_case : zel_test::named_case<census_case> {
    const char* program;            // second_provider_case, linked or not
    std::vector<std::string> args;  // its command line
    const char* says;               // what it prints, every line
    std::size_t notices;            // how often zel says it, over every process
};

class second_provider_census : public ::testing::TestWithParam<census_case> {};

TEST_P(second_provider_census, is_said_once_in_each_process_that_has_one) {
    if (zel_test::emulated())
        GTEST_SKIP() << "each case is a program of its own, which the emulator cannot start";
    const census_case& c = GetParam();
    if (c.args.front() == "--fork") SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const case_run run = run_case(c.program, c.args);
    if (run.ended == "exited with 77") GTEST_SKIP() << run.out;
    ASSERT_EQ(run.ended, "exited with 0") << run.out << run.err;
    EXPECT_EQ(run.out, c.says) << run.err;
    EXPECT_EQ(count_of(run.err, notice), c.notices) << run.err;
}

const char apart[] = "providers apart\n";
const char one[] = "providers one\n";

// A program linked with a module that has the static library takes zel's
// symbols from the module, unless the module keeps them local: one
// provider, whatever the module's own code hides.
#if defined(ZEL_COMPILED_LIB)
const char* const linked_says = one;
constexpr std::size_t linked_notices = 0;
#else
const char* const linked_says = apart;
constexpr std::size_t linked_notices = 1;
#endif

INSTANTIATE_TEST_SUITE_P(
    visibility_and_loading, second_provider_census,
    ::testing::Values(
        census_case{
            "hidden_linked", "zel_census_case_hidden", {"linked"}, linked_says, linked_notices},
        census_case{
            "symbolic_linked", "zel_census_case_symbolic", {"linked"}, linked_says, linked_notices},
        census_case{"version_script_linked", "zel_census_case_versioned", {"linked"}, apart, 1},
        census_case{
            "hidden_dlopen_local", "zel_census_case", {opened(ZEL_TEST_HIDDEN, "a")}, apart, 1},
        census_case{"symbolic_dlopen_local",
                    "zel_census_case",
                    {opened(ZEL_TEST_SYMBOLIC, "symbolic")},
                    apart,
                    1},
        census_case{"version_script_dlopen_local",
                    "zel_census_case",
                    {opened(ZEL_TEST_VERSIONED, "versioned")},
                    apart,
                    1},
        census_case{"default_dlopen_local",
                    "zel_census_case",
                    {opened(ZEL_TEST_DEFAULT, "default")},
                    apart,
                    1},
        // Bound to the program's copy: one provider, nothing to say.
        census_case{"default_linked", "zel_census_case_default", {"linked"}, one, 0},
        // The child has the parent's provider, and makes a second; so does
        // the parent, once the child is gone.
        census_case{"forked_child",
                    "zel_census_case",
                    {"--fork", opened(ZEL_TEST_DEFAULT, "default")},
                    "child: providers apart\nproviders apart\n",
                    2},
        // The program this process execs has one provider, and no word.
        census_case{
            "exec", "zel_census_case", {"--exec", opened(ZEL_TEST_DEFAULT, "default")}, one, 0},
        // Without sockets the copies that share the count still say it.
        census_case{"no_sockets_hidden_linked",
                    "zel_census_case_hidden",
                    {"--no-sockets", "linked"},
                    linked_says,
                    linked_notices}),
    zel_test::case_name());

}  // namespace
