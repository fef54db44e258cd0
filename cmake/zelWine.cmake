# A Windows build made on Linux runs its programs under Wine, in a prefix
# that belongs to this build tree, so that tests never touch ~/.wine: a
# 32-bit one, or a 64-bit one where the toolchain file says ZEL_WINE_ARCH
# win64. ZEL_WINE_RUN and ZEL_WINE_PREFIX let the tests add options to the
# runner.
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(NOT ZEL_WINE_ARCH)
        set(ZEL_WINE_ARCH win32)
    endif()
    # Debian's wine starts 64-bit programs through wine64 itself.
    find_program(ZEL_WINE wine)
    if(ZEL_WINE)
        set(ZEL_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh --arch ${ZEL_WINE_ARCH})
        set(ZEL_WINE_PREFIX ${PROJECT_BINARY_DIR}/wineprefix)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_WINE_RUN} ${ZEL_WINE_PREFIX})
    endif()
endif()
