// zel's version, the same as its CMake package's and its pkg-config file's.
#pragma once

#define ZEL_VERSION_MAJOR 0
#define ZEL_VERSION_MINOR 2
#define ZEL_VERSION_PATCH 0

// One number to compare: 200 for 0.2.0.
#define ZEL_VERSION (ZEL_VERSION_MAJOR * 10000 + ZEL_VERSION_MINOR * 100 + ZEL_VERSION_PATCH)
