# The tick clock for Wine (tick_clock.c): a preload library for the Linux
# processes that run the Windows programs, built for the prefix's
# architecture: with Debian's i686-linux-gnu-gcc for a 32-bit prefix, with
# the host's C compiler for a 64-bit one. Once it is there, every test
# program that runs under Wine runs on it (the runner's --tick-clock).
# Without it, Wine's system time has no tick edges and the live tests skip.
#
# Sets ZEL_TICK_CLOCK_DIR, the library's path ZEL_TICK_CLOCK_LIBRARY and the
# compiler that built it, ZEL_TICK_CLOCK_CC, when the library is built. The
# same directory holds the exit record (exit_record.c) that the runner
# preloads too.

find_program(ZEL_I686_LINUX_CC i686-linux-gnu-gcc)
find_program(ZEL_HOST_CC NAMES cc gcc)
if(ZEL_WINE_ARCH STREQUAL "win64")
    set(tick_cc ${ZEL_HOST_CC})
    set(tick_lib lib/x86_64-linux-gnu)
    set(tick_missing "no host C compiler")
else()
    set(tick_cc ${ZEL_I686_LINUX_CC})
    set(tick_lib lib/i386-linux-gnu)
    set(tick_missing "i686-linux-gnu-gcc not found (Debian package gcc-i686-linux-gnu)")
endif()
if(NOT tick_cc)
    message(WARNING "${tick_missing}: no tick clock for Wine, so the live tests of this build "
        "skip for want of tick edges")
    return()
endif()

set(tick_clock_source ${CMAKE_CURRENT_LIST_DIR}/tick_clock.c)
set(tick_clock_flags -shared -fPIC -O2 -Wall -Wextra)
if(ZEL_WARNINGS_AS_ERRORS)
    list(APPEND tick_clock_flags -Werror)
endif()
# A compiler without its C library cannot build it: find out now.
execute_process(
    COMMAND ${tick_cc} ${tick_clock_flags} -o ${CMAKE_CURRENT_BINARY_DIR}/tick_clock_probe.so
        ${tick_clock_source} -ldl
    RESULT_VARIABLE tick_clock_result
    OUTPUT_VARIABLE tick_clock_output
    ERROR_VARIABLE tick_clock_output)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/tick_clock_probe.so)
if(NOT tick_clock_result EQUAL 0)
    message(WARNING "${tick_cc} cannot build the tick clock for Wine, so the live "
        "tests of this build skip for want of tick edges:\n${tick_clock_output}")
    return()
endif()

set(ZEL_TICK_CLOCK_CC ${tick_cc})
set(ZEL_TICK_CLOCK_DIR ${CMAKE_CURRENT_BINARY_DIR}/wine/tick_clock)

# zel_wine_preload(NAME SOURCE OUTPUTS DEPENDS...): lib${NAME}.so in
# ZEL_TICK_CLOCK_DIR under each $LIB of Wine's processes, its files appended
# to the list OUTPUTS.
# Wine's 32-bit processes in a 64-bit prefix (its tools) get a 32-bit build
# where there is a compiler for it. The 64-bit helper processes of a 32-bit
# prefix (the shell scripts of wine and wineserver) find an empty library of
# their own class, so that ld.so does not say it ignores the preload.
function(zel_wine_preload name source outputs_var)
    set(library ${ZEL_TICK_CLOCK_DIR}/${tick_lib}/lib${name}.so)
    add_custom_command(OUTPUT ${library}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_TICK_CLOCK_DIR}/${tick_lib}
        COMMAND ${tick_cc} ${tick_clock_flags} -o ${library} ${source} -ldl
        DEPENDS ${source} ${ARGN}
        COMMENT "Building lib${name}.so for Wine"
        VERBATIM)
    set(outputs ${library})
    if(ZEL_WINE_ARCH STREQUAL "win64" AND ZEL_I686_LINUX_CC)
        set(library_32 ${ZEL_TICK_CLOCK_DIR}/lib/i386-linux-gnu/lib${name}.so)
        add_custom_command(OUTPUT ${library_32}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_TICK_CLOCK_DIR}/lib/i386-linux-gnu
            COMMAND ${ZEL_I686_LINUX_CC} ${tick_clock_flags} -o ${library_32} ${source} -ldl
            DEPENDS ${source} ${ARGN}
            VERBATIM)
        list(APPEND outputs ${library_32})
    elseif(NOT ZEL_WINE_ARCH STREQUAL "win64")
        set(library_64 ${ZEL_TICK_CLOCK_DIR}/lib/x86_64-linux-gnu/lib${name}.so)
        if(ZEL_HOST_CC)
            add_custom_command(OUTPUT ${library_64}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_TICK_CLOCK_DIR}/lib/x86_64-linux-gnu
                COMMAND ${ZEL_HOST_CC} -shared -o ${library_64} -x c /dev/null
                VERBATIM)
            list(APPEND outputs ${library_64})
        else()
            message(STATUS "No host C compiler: Wine's 64-bit helpers will say they ignore lib${name}.so")
        endif()
    endif()
    set(${outputs_var} ${${outputs_var}} ${outputs} PARENT_SCOPE)
endfunction()

set(ZEL_TICK_CLOCK_LIBRARY ${ZEL_TICK_CLOCK_DIR}/${tick_lib}/libzel_tick_clock.so)
set(tick_clock_outputs)
zel_wine_preload(zel_tick_clock ${tick_clock_source} tick_clock_outputs
    ${CMAKE_CURRENT_LIST_DIR}/glibc_time64.h)
# The exit record, by which the runner tells a death in Wine's teardown from
# a failing program (exit_record.c).
zel_wine_preload(zel_exit_record ${CMAKE_CURRENT_LIST_DIR}/exit_record.c tick_clock_outputs)
add_custom_target(zel_tick_clock ALL DEPENDS ${tick_clock_outputs})

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${ZEL_WINE_RUN} --tick-clock ${ZEL_TICK_CLOCK_DIR} ${ZEL_WINE_PREFIX})
set(ZEL_WINE_PLAIN ${ZEL_WINE_RUN} --exit-record ${ZEL_TICK_CLOCK_DIR} ${ZEL_WINE_PREFIX})
