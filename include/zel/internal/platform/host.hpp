// What settings::per_host needs from the system, in namespace
// zel::internal::native:
//
//   host_segment                      one open of the named page: open(name),
//                                     size(), resize(bytes), try_lock(),
//                                     lock() (blocks until this open holds
//                                     the lock the system drops when its
//                                     holder dies), close_now(),
//                                     map_read(bytes), map_write(bytes)
//   host_page_name(digest)            the page's name for this user
//   remove_host_page(name)            removes it (for harnesses)
//   own_pid(), process_start_time(pid), process_alive(pid, start)
//   counter_kind(), rough_counter_rate(kind)
//                                     the counter, and its rate within a
//                                     fraction of a percent, in well under
//                                     a millisecond
//   precise_file_time_now()           the system time at full resolution
//   wait_while(word, seen, ms), wake_all(word)
//                                     a wait for a word of the page to change
//   sleep_ms(ms), host_message(text)  the one message of a refused page
#pragma once

#if defined(_WIN32)
#include "win/host_segment.hpp"
#else
#include "unix/host_segment.hpp"
#endif
