// What the provider's census needs from the system, in namespace
// zel::internal::native: a mark named after this process, which every
// module of the process finds, whatever the dynamic linker keeps apart
// (hidden symbols, -Bsymbolic, a version script, dlopen's RTLD_LOCAL, a DLL):
//
//   process_mark                      one module's hold of one mark;
//                                     constant-initialised, unheld
//   take_process_mark(mark, what)     takes the mark `what` (a short word)
//                                     into `mark`: a mark_outcome
//   drop_process_mark(mark)           lets it go again
//
// Neither waits for anything, so a DLL's initialiser may call them.
#pragma once

#include "backend.hpp"

#include ZEL_NATIVE_PROCESS_MARK
