// zel's own implementation of the Win32 operations it uses, for Linux, in
// namespace zel::win32. Each header provides one group with the Windows
// behaviour that zel relies on.
#pragma once

// The portable code's calling conventions: there are none to choose here.
#define ZEL_WINAPI
#define ZEL_CALLBACK

#include "calendar.hpp"
#include "clocks.hpp"
#include "console.hpp"
#include "console_mode.hpp"
#include "critical_section.hpp"
#include "debug_output.hpp"
#include "events.hpp"
#include "files.hpp"
#include "format.hpp"
#include "interlocked.hpp"
#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "machine.hpp"
#include "messages.hpp"
#include "scheduling.hpp"
#include "sent_messages.hpp"
#include "thread_identity.hpp"
#include "threads.hpp"
#include "types.hpp"
#include "user_objects.hpp"
#include "waitable_timers.hpp"
#include "window_manager.hpp"
