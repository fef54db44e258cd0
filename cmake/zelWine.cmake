# A Windows build made on Linux runs its programs under Wine, in a 32-bit
# prefix that belongs to this build tree, so that tests never touch ~/.wine.
# ZEL_WINE_RUN and ZEL_WINE_PREFIX let the tests add options to the runner.
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ZEL_WINE wine)
    if(ZEL_WINE)
        set(ZEL_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
        set(ZEL_WINE_PREFIX ${PROJECT_BINARY_DIR}/wineprefix)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_WINE_RUN} ${ZEL_WINE_PREFIX})
    endif()
endif()
