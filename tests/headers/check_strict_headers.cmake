# Compiles every public header on its own, and all of them together, with
# the strictest warnings a user may build with and warnings as errors, in
# both modes (header-only and ZEL_COMPILED_LIB) and, together, in every
# standard from C++17 on. CXX is the compiler with its own flags, separated
# by "|"; STANDARDS the -std values it knows.
foreach(var CXX STANDARDS INCLUDE_DIR WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
string(REPLACE "|" ";" cxx "${CXX}")
string(REPLACE "|" ";" standards "${STANDARDS}")

set(warnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wdeprecated -Werror)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(GLOB headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/zel/*.hpp)
set(all "")
set(units)
foreach(header IN LISTS headers)
    set(text "#include <${header}>\n")
    if(header STREQUAL "zel/fmt.hpp")
        # fmt's adapter, checked where fmt is installed.
        set(text "#if __has_include(<fmt/format.h>)\n${text}#endif\n")
    elseif(header STREQUAL "zel/prometheus.hpp")
        # prometheus-cpp's collectable, checked where prometheus-cpp is installed.
        set(text "#if __has_include(<prometheus/collectable.h>)\n${text}#endif\n")
    endif()
    get_filename_component(name ${header} NAME_WE)
    file(WRITE ${WORK_DIR}/${name}.cpp "${text}")
    list(APPEND units ${name})
    string(APPEND all "${text}")
endforeach()
file(WRITE ${WORK_DIR}/all.cpp "${all}")

set(failures 0)
function(compile unit std mode)
    execute_process(COMMAND ${cxx} -std=${std} ${warnings} ${mode} -fsyntax-only
                            -I${INCLUDE_DIR} ${WORK_DIR}/${unit}.cpp
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result)
        message("FAILED: ${unit}.cpp, -std=${std} ${mode}:\n${output}")
        math(EXPR n "${failures} + 1")
        set(failures ${n} PARENT_SCOPE)
    endif()
endfunction()

list(GET standards 0 first_standard)
foreach(mode "" -DZEL_COMPILED_LIB)
    foreach(unit IN LISTS units)
        compile(${unit} ${first_standard} "${mode}")
    endforeach()
    foreach(std IN LISTS standards)
        compile(all ${std} "${mode}")
    endforeach()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} compilations warned or failed")
endif()
list(LENGTH units count)
message(STATUS "${count} public headers compile without a warning")
