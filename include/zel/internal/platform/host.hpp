// What settings::per_host needs from the system, in namespace
// zel::internal::native:
//
//   host_segment                      one open of the page's name: open(name),
//                                     try_lock(), lock() (blocks until this
//                                     open holds the lock the system drops
//                                     when its holder dies; false when it
//                                     cannot), close_now(), forget() (a
//                                     forked child's); the directory under
//                                     the name: read_directory(d),
//                                     write_directory(d); a word beside it
//                                     that any of them may set:
//                                     bound_wanted(), mark_bound_wanted();
//                                     and the pages,
//                                     which no process can shrink:
//                                     make_page(bytes, nonce, &id, &view),
//                                     attach_page(d, bytes, to_write, &view),
//                                     mapped until the open goes
//   host_thread                       start(run, context, joinable), join():
//                                     a thread of the link's, forgotten in a
//                                     forked child
//   host_page_name(digest)            the page's name for this user
//   remove_host_page(name)            removes it (for harnesses)
//   own_pid(), process_start_time(pid), process_alive(pid, start)
//                                     (own_pid() tells a forked child)
//   counter_kind(), rough_counter_rate(kind)
//                                     the counter, and its rate within a
//                                     fraction of a percent, in well under
//                                     a millisecond
//   precise_file_time_now()           the system time at full resolution
//   wait_while(word, seen, ms), wake_all(word)
//                                     a wait for a word of the page to change
//   sleep_ms(ms)
//
// What it says to the user goes through tell_user (telling.hpp).
#pragma once

#include "backend.hpp"

#include ZEL_NATIVE_HOST_SEGMENT
