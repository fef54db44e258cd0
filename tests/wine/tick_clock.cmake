# The tick clock for Wine (tick_clock.c): a preload library for Wine's 32-bit
# Linux processes, built with Debian's i686-linux-gnu-gcc. Once it is there,
# every test program that runs under Wine runs on it (the runner's
# --tick-clock). Without it, Wine's system time has no tick edges and the
# live tests skip.
#
# Sets ZEL_TICK_CLOCK_DIR, and the library's path ZEL_TICK_CLOCK_LIBRARY,
# when the library is built.

find_program(ZEL_I686_LINUX_CC i686-linux-gnu-gcc)
if(NOT ZEL_I686_LINUX_CC)
    message(WARNING "i686-linux-gnu-gcc not found (Debian package gcc-i686-linux-gnu): "
        "no tick clock for Wine, so the live tests of this build skip for want of tick edges")
    return()
endif()

set(tick_clock_source ${CMAKE_CURRENT_LIST_DIR}/tick_clock.c)
set(tick_clock_flags -shared -fPIC -O2 -Wall -Wextra -Werror)
# A compiler without its 32-bit C library cannot build it: find out now.
execute_process(
    COMMAND ${ZEL_I686_LINUX_CC} ${tick_clock_flags} -o ${CMAKE_CURRENT_BINARY_DIR}/tick_clock_probe.so
        ${tick_clock_source} -ldl
    RESULT_VARIABLE tick_clock_result
    OUTPUT_VARIABLE tick_clock_output
    ERROR_VARIABLE tick_clock_output)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/tick_clock_probe.so)
if(NOT tick_clock_result EQUAL 0)
    message(WARNING "${ZEL_I686_LINUX_CC} cannot build the tick clock for Wine, so the live "
        "tests of this build skip for want of tick edges:\n${tick_clock_output}")
    return()
endif()

set(ZEL_TICK_CLOCK_DIR ${CMAKE_CURRENT_BINARY_DIR}/wine/tick_clock)
set(ZEL_TICK_CLOCK_LIBRARY ${ZEL_TICK_CLOCK_DIR}/lib/i386-linux-gnu/libzel_tick_clock.so)
set(tick_clock_64 ${ZEL_TICK_CLOCK_DIR}/lib/x86_64-linux-gnu/libzel_tick_clock.so)
add_custom_command(OUTPUT ${ZEL_TICK_CLOCK_LIBRARY}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_TICK_CLOCK_DIR}/lib/i386-linux-gnu
    COMMAND ${ZEL_I686_LINUX_CC} ${tick_clock_flags} -o ${ZEL_TICK_CLOCK_LIBRARY} ${tick_clock_source} -ldl
    DEPENDS ${tick_clock_source} ${CMAKE_CURRENT_LIST_DIR}/glibc_time64.h
    COMMENT "Building the tick clock for Wine"
    VERBATIM)
set(tick_clock_outputs ${ZEL_TICK_CLOCK_LIBRARY})
# 64-bit helpers of Wine find an empty library of their own class.
find_program(ZEL_HOST_CC NAMES cc gcc)
if(ZEL_HOST_CC)
    add_custom_command(OUTPUT ${tick_clock_64}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_TICK_CLOCK_DIR}/lib/x86_64-linux-gnu
        COMMAND ${ZEL_HOST_CC} -shared -o ${tick_clock_64} -x c /dev/null
        VERBATIM)
    list(APPEND tick_clock_outputs ${tick_clock_64})
else()
    message(STATUS "No host C compiler: Wine's 64-bit helpers will say they ignore the tick clock")
endif()
add_custom_target(zel_tick_clock ALL DEPENDS ${tick_clock_outputs})

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${ZEL_WINE_RUN} --tick-clock ${ZEL_TICK_CLOCK_DIR} ${ZEL_WINE_PREFIX})
