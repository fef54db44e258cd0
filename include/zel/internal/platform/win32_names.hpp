// The Win32 names at global scope, from the system's backend (see
// <zel/win32.hpp>).
#pragma once

#include "backend.hpp"

#include ZEL_NATIVE_WIN32_NAMES
