# 64-bit ARM Linux through Debian's cross compiler; its programs run under
# qemu-aarch64 (user-mode emulation), which finds the target's C and C++
# libraries under the sysroot that -L names.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEL_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLET}-g++)

# Packages are looked for under the target's root only: the host's
# libraries (prometheus-cpp, benchmark, spdlog, Abseil) are x86-64 builds.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_CROSS_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ZEL_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64} -L /usr/${ZEL_CROSS_TRIPLET})
endif()
