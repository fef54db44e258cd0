// zel_accuracy's command line: the options, their help and their parser.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accuracy_settings.hpp"
#include "slew_schedule.h"

namespace accuracy {

// Turns the command line into one options value that the rest of the harness reads. The defaults
// sit in the member initialisers, and parse overwrites only what an argument names, so an empty
// string or a zero interval still means that nothing was asked for. A settings name or a slew
// schedule is checked while parsing, before a run can start. When parse returns false, main exits
// with 2.
struct options {
    double seconds = 60.0;
    // Tells an explicit --seconds 60 from the default 60: a slewed run takes its length from the
    // schedule, and main mentions that only when the user gave a length.
    bool seconds_given = false;
    // main sets this to 0 when it is not below the run's length, so --seconds 5 alone leaves
    // nothing out. That comparison comes after a schedule has replaced seconds.
    double warmup = 10.0;
    int threads = 4;
    std::string csv;
    std::string settings = "default";
    // A kept sample is uncertain by half of this; two reads of
    // CLOCK_REALTIME alone take some 50 ns.
    long long max_bracket_ns = 200;
    int max_interval_ms = 0;  // 0: the named settings' own
    bool slew = false;
    std::string slew_schedule = ZEL_SLEW_DEFAULT_SCHEDULE;
    std::string shim;
    bool self_check = false;
    bool help = false;
};

// A printf format whose one %s takes argv[0], so a literal percent sign added here would have to
// be doubled.
const char usage[] =
    "usage: %s [--seconds N] [--warmup N] [--threads N] [--csv FILE]\n"
    "          [--settings default|precise|continuous-ticks|stepping-precise]\n"
    "          [--max-interval-ms N] [--max-bracket-ns N] [--slew] [--slew-schedule PPM:S,...] "
    "[--shim PATH]\n"
    "          [--self-check]\n";

#if defined(ZEL_SLEW_SHIM_NAME)
#define ZEL_BENCH_SHIM_HELP ZEL_SLEW_SHIM_NAME " beside the harness"
#else
#define ZEL_BENCH_SHIM_HELP "none is built here"
#endif

// main prints this through "%s", not as a format, so percent signs need no doubling here. The
// macros are joined as adjacent literals and so must expand to string literals.
const char help_text[] =
    "  --seconds N          length of the run (60; with --slew, the schedule's)\n"
    "  --warmup N           seconds at the start left out of the percentiles and the CSV (10)\n"
    "  --threads N          threads sampling at random moments (4)\n"
    "  --csv FILE           also write every sample after the warm-up to FILE\n"
    "  --settings NAME      the provider's settings (default):\n"
    "                         default           zel::settings{}\n"
    "                         precise           zel::settings::precise()\n"
    "                         continuous-ticks  zel::settings::continuous_ticks()\n"
    "                         stepping-precise  tolerance_us 1, min_rate_error 5e-9\n"
    "  --max-interval-ms N  the settings' longest interval between rounds, in place of\n"
    "                       theirs (the continuous modes' rounds come no further apart)\n"
    "  --max-bracket-ns N   keep only samples whose CLOCK_REALTIME bracket is at most\n"
    "                       N ns wide (200)\n"
    "  --slew               slew this process's CLOCK_REALTIME through a schedule, by\n"
    "                       an LD_PRELOAD shim, and report each phase of it\n"
    "  --slew-schedule S    the schedule, ppm:seconds,... where a phase may be step:ns,\n"
    "                       a set at once (implies --slew; default 0:3, then three times\n"
    "                       " ZEL_SLEW_RATES_ONCE
    ")\n"
    "  --shim PATH          the shim (" ZEL_BENCH_SHIM_HELP
    ")\n"
    "  --self-check         check the bookkeeping on a scripted clock, the schedule's\n"
    "                       parser and offsets, and the shim, then exit\n";

inline bool parse(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch and ends in the usage
        // message. Once ++i has run, argv[i] is the value, which the error messages print.
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value) {
            opt.seconds = std::atof(argv[++i]);
            opt.seconds_given = true;
        } else if (arg == "--warmup" && has_value) {
            opt.warmup = std::atof(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            opt.threads = std::atoi(argv[++i]);
        } else if (arg == "--csv" && has_value) {
            opt.csv = argv[++i];
        } else if (arg == "--settings" && has_value) {
            opt.settings = argv[++i];
            if (!find_settings(opt.settings)) {
                std::fprintf(stderr,
                             "%s: --settings %s: not default, precise, continuous-ticks or "
                             "stepping-precise\n",
                             argv[0], opt.settings.c_str());
                return false;
            }
        } else if (arg == "--max-interval-ms" && has_value) {
            char* end = nullptr;
            opt.max_interval_ms = static_cast<int>(std::strtol(argv[++i], &end, 10));
            // With 20ms, parsing stops at the m and *end is not 0. An empty value leaves *end at 0
            // but yields 0, which the second test rejects.
            if (*end != 0 || opt.max_interval_ms <= 0) {
                std::fprintf(stderr, "%s: --max-interval-ms %s: not a positive number\n", argv[0],
                             argv[i]);
                return false;
            }
        } else if (arg == "--max-bracket-ns" && has_value) {
            char* end = nullptr;
            opt.max_bracket_ns = std::strtoll(argv[++i], &end, 10);
            if (*end != 0 || opt.max_bracket_ns <= 0) {
                std::fprintf(stderr, "%s: --max-bracket-ns %s: not a positive number\n", argv[0],
                             argv[i]);
                return false;
            }
        } else if (arg == "--slew") {
            opt.slew = true;
        } else if (arg == "--slew-schedule" && has_value) {
            opt.slew = true;
            opt.slew_schedule = argv[++i];
            // Parsed only to reject a bad text early; opt keeps the text, and main later takes its
            // schedule from the loaded shim.
            zel_slew_schedule schedule;
            if (!zel_slew_parse(opt.slew_schedule.c_str(), &schedule)) {
                std::fprintf(stderr,
                             "%s: --slew-schedule \"%s\": not ppm:seconds,... (at most %d phases, "
                             "|ppm| at most %g, seconds above 0)\n",
                             argv[0], argv[i], ZEL_SLEW_MAX_PHASES, ZEL_SLEW_MAX_PPM);
                return false;
            }
        } else if (arg == "--shim" && has_value) {
            opt.shim = argv[++i];
        } else if (arg == "--self-check") {
            opt.self_check = true;
        } else if (arg == "--help") {
            opt.help = true;
            // Returns at once, so later arguments go unread and the check on seconds does not
            // apply.
            return true;
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return false;
        }
    }
    // atoi yields 0 for text without a number, so such a value, like a negative one, becomes one
    // thread.
    if (opt.threads < 1) opt.threads = 1;
    return opt.seconds > 0;
}

}  // namespace accuracy
