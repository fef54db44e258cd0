// On Windows the Win32 names are the system's own.
#pragma once

#include "windows.hpp"
