# 32-bit Windows through Debian's mingw-w64 cross compiler, -posix flavour
# (the one whose C++ library has std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZEL_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Doubles must be IEEE doubles: x87 keeps intermediates in 80 bits, so a
# counter difference would not be rounded to a double before the division
# and a value compared after a store would differ from the one before it.
# SSE2 arithmetic is what MSVC uses for 32-bit code by default, too.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Static programs spare Wine the MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
