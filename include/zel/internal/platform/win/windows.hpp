// The one place where zel includes <windows.h>. No WIN32_LEAN_AND_MEAN or
// NOMINMAX here: a program that includes <windows.h> after zel must get the
// header it asked for, and zel's code is written to survive the min/max
// macros.
#pragma once

#include <windows.h>
