# A Windows build made on Linux runs its programs under Wine, in a 32-bit
# prefix that belongs to this build tree, so that tests never touch ~/.wine.
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ZEL_WINE wine)
    if(ZEL_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${PROJECT_BINARY_DIR}/wineprefix)
    endif()
endif()
