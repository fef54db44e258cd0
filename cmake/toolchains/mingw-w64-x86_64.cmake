# 64-bit Windows through Debian's mingw-w64 cross compiler; its tests run
# under wine64, in a 64-bit prefix.
set(ZEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(ZEL_WINE_ARCH win64)
