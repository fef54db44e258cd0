// The fault campaign, one row per run: each mode provokes one fault and
// prints what came of it, so that the same program, built against two
// versions of the library, gives before and after figures.
//
//   zel_campaign readers [--seconds N] [--readers N] [--busy N]
//                        [--settings default|precise|continuous-ticks]
//                        [--slew-ppm P --slew-period S] [--stop-at S --stop-for S]
//       Readers (up to 64) read the time back to back and count steps back
//       on one thread, and hand-overs back: each reader takes the latest
//       reading any reader handed over (an acquire load), reads, compares
//       with it when another reader handed it, and hands its own over (a
//       release store). --busy spins that many threads beside them.
//       --slew-ppm slews this process's CLOCK_REALTIME in a triangle, +P
//       and -P ppm for half the period each, through the LD_PRELOAD shim
//       beside the program; --stop-at stops the process (SIGSTOP) that many
//       seconds into the run, for --stop-for seconds, from a parent.
//   zel_campaign exit-reads [--runs N]
//       Children whose static made before the provider reads the time in its
//       destructor, and whose thread still reads while main returns; counts
//       those that ended other than normally (under AddressSanitizer, a read
//       of freed memory ends a child with a report).
//   zel_campaign forks [--forks N] [--guard-ms N]
//       Forks while two threads add and remove callbacks; each child adds
//       and removes one. Counts the children that had not ended within the
//       guard.
//   zel_campaign callback [--callback-ms N] [--on sync|monitor] [--step-at S]
//                         [--step-ms N] [--seconds N] [--settings ...]
//       A sync or monitor callback that takes N ms on every report, and the
//       system clock moved ahead by --step-ms (through the shim, at 10 % in
//       a tenth of its size in seconds, which every setting takes for a set
//       clock) --step-at seconds in: prints the largest error against
//       CLOCK_REALTIME before the step and from 2 s after it on.
//   zel_campaign steps [--sizes-us LIST] [--runs N] [--gap S] [--settings ...]
//                      [--max-bracket-ns N]
//       The system clock set at once by each size in LIST (microseconds,
//       comma-separated; by default -10000,-1000,-100,100,500,1000,2000,
//       10000,100000) through the shim, which nobody announces: the list
//       over and over, --runs times (10), a step every --gap seconds (3)
//       plus up to 0.1 s at random, so that steps fall anywhere between two
//       tuning rounds; the first comes 5 s in. One thread reads the time
//       back to back between two reads of CLOCK_REALTIME, kept where that
//       bracket is at most --max-bracket-ns wide (120). Prints for each size
//       how long after the step |error| was last beyond the tolerance and
//       beyond 1 us, the largest |error| after it and in the second before
//       it, and whether a round said it re-anchored (stepped).
//   zel_campaign start [--runs N] [--busy N] [--nice N]
//       Children that make the provider with the default settings at the
//       given niceness, beside busy processes; prints how long each start
//       took and what a failed one said.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "campaign_callback.hpp"
#include "campaign_children.hpp"
#include "campaign_options.hpp"
#include "campaign_readers.hpp"
#include "campaign_shim.hpp"
#include "campaign_steps.hpp"

int main(int argc, char** argv) {
    using namespace campaign;
    options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: %s readers|exit-reads|forks|start|callback|steps [options]; see the "
                     "source's "
                     "head\n",
                     argv[0]);
        return 2;
    }
    if (opt.mode == "readers") {
        if (opt.slew_ppm != 0.0 && !std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            return run_under_shim(argv, triangle(opt.slew_ppm, opt.slew_period, opt.seconds));
        }
        if (opt.stop_for > 0.0) return stopped_readers(opt);
        return readers(opt);
    }
    if (opt.mode == "callback") {
        if (!std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            char schedule[128];
            std::snprintf(schedule, sizeof schedule, "0:%g,100000:%g,0:%g", opt.step_at,
                          opt.step_ms / 100.0, opt.seconds + 5.0);
            return run_under_shim(argv, schedule);
        }
        return slow_callback(opt);
    }
    if (opt.mode == "steps") {
        if (!std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            std::string schedule;
            if (!step_schedule(opt, schedule)) {
                std::fprintf(stderr,
                             "%s steps: --sizes-us %s with --runs %d: not a list of steps "
                             "that are not 0, or too many of them\n",
                             argv[0], opt.sizes_us.c_str(), opt.runs);
                return 2;
            }
            return run_under_shim(argv, schedule);
        }
        return unannounced_steps(opt);
    }
    if (opt.mode == "exit-reads") return exit_reads(opt);
    if (opt.mode == "forks") return forks(opt);
    if (opt.mode == "start") return start(opt);
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], opt.mode.c_str());
    return 2;
}
