// zel's own implementation of the Win32 operations it uses, for Linux, in
// namespace zel::win32. Each header provides one group with the Windows
// behaviour that zel relies on.
#pragma once

// The portable code's calling conventions: there are none to choose here.
#define ZEL_WINAPI
#define ZEL_CALLBACK

#include "types.hpp"
#include "last_error.hpp"
#include "clocks.hpp"
#include "calendar.hpp"
#include "scheduling.hpp"
#include "debug_output.hpp"
#include "critical_section.hpp"
#include "interlocked.hpp"
#include "machine.hpp"
#include "format.hpp"
#include "kernel_objects.hpp"
#include "thread_identity.hpp"
#include "events.hpp"
#include "waitable_timers.hpp"
#include "threads.hpp"
#include "user_objects.hpp"
#include "sent_messages.hpp"
#include "messages.hpp"
#include "window_manager.hpp"
#include "console.hpp"
#include "files.hpp"
#include "console_mode.hpp"
