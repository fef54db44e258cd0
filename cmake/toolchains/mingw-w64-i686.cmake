# 32-bit Windows through Debian's mingw-w64 cross compiler.
set(ZEL_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Doubles must be IEEE doubles: x87 keeps intermediates in 80 bits, so a
# counter difference would not be rounded to a double before the division
# and a value compared after a store would differ from the one before it.
# SSE2 arithmetic is what MSVC uses for 32-bit code by default, too.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
