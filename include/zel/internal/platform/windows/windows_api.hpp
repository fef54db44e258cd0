// On Windows the operations are the system's own. No WIN32_LEAN_AND_MEAN or
// NOMINMAX here: a program that includes <windows.h> after zel must get the
// header it asked for. zel's code is written to survive the min/max macros.
#pragma once

#include <windows.h>

#define ZEL_WINAPI WINAPI
#define ZEL_CALLBACK CALLBACK
