# What both mingw-w64 toolchains share; each sets ZEL_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first. Debian's cross compilers, -posix flavour
# (the one whose C++ library has std::thread).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_MINGW_TRIPLET}-windres)

# Packages are looked for under the target's root only, and under each prefix
# in CMAKE_PREFIX_PATH: a package installed for the target there is one.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs spare Wine the MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
