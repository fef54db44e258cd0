# Installs zel into a fresh prefix and builds and runs the consumer against
# it, in zel's mode of BUILD_DIR (header-only or compiled):
#   MODE=find_package   find_package with CMAKE_PREFIX_PATH; cross-compiling
#                       (TOOLCHAIN), once more with zel_DIR as
#                       docs/building.md writes it, and the programs run under EMULATOR
#   MODE=pkg-config     the compiler CXX and pkg-config's flags alone
#   MODE=subdirectory   add_subdirectory of the source tree, which with
#                       EXPORT=ON installs and exports a library of the
#                       consumer's that links zel::zel (ZEL_INSTALL=ON)
# FRESH=ON installs a zel configured afresh from SOURCE_DIR in the mode
# ZEL_COMPILED_LIB says, instead of BUILD_DIR's.
foreach(var SOURCE_DIR BUILD_DIR WORK_DIR MODE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(toolchain_args)
if(TOOLCHAIN)
    set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "${what} failed: ${result}")
    endif()
endfunction()

macro(install_zel)
    set(zel_build ${BUILD_DIR})
    if(FRESH)
        set(zel_build ${WORK_DIR}/zel)
        run("configuring zel" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${zel_build} ${toolchain_args}
            -DZEL_COMPILED_LIB=${ZEL_COMPILED_LIB} -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_SAMPLES=OFF
            -DZEL_BUILD_BENCHMARKS=OFF -DZEL_INSTALL=ON)
        run("building zel" ${CMAKE_COMMAND} --build ${zel_build})
    endif()
    run("installing zel" ${CMAKE_COMMAND} --install ${zel_build} --prefix ${prefix})
endmacro()

# The consumer checks that it is built in zel's mode.
set(expect_mode "")
if(ZEL_COMPILED_LIB)
    set(expect_mode -DZEL_EXPECT_COMPILED)
endif()

if(MODE STREQUAL "pkg-config")
    install_zel()
    file(GLOB_RECURSE pc_files ${prefix}/*/zel.pc)
    if(NOT pc_files)
        message(FATAL_ERROR "no zel.pc was installed")
    endif()
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir ${pc_file} DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    execute_process(COMMAND pkg-config --cflags --libs zel OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "pkg-config knows no zel")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(out ${WORK_DIR}/build)
    file(MAKE_DIRECTORY ${out})
    set(consumer ${SOURCE_DIR}/tests/install/consumer)
    run("building a shared library with pkg-config's flags (${flags})"
        ${CXX} -std=c++17 -Wall -Wextra -Werror -shared -fPIC ${consumer}/plugin.cpp ${flags}
        -o ${out}/libzel_consumer_plugin.so)
    run("building the consumer with pkg-config's flags (${flags})"
        ${CXX} -std=c++17 -Wall -Wextra -Werror ${expect_mode} -DZEL_CONSUMER_PLUGIN
        ${consumer}/consumer.cpp -L${out} -lzel_consumer_plugin -Wl,-rpath,${out} ${flags}
        -o ${out}/zel_consumer)
    run("the consumer" ${out}/zel_consumer)
    return()
endif()

# One configuration of the consumer, built and run.
function(consume name)
    set(out ${WORK_DIR}/${name})
    run("configuring the consumer (${name})" ${CMAKE_COMMAND}
        -S ${SOURCE_DIR}/tests/install/consumer -B ${out} ${toolchain_args} ${ARGN}
        -DZEL_EXPECT_COMPILED=${ZEL_COMPILED_LIB})
    run("building the consumer (${name})" ${CMAKE_COMMAND} --build ${out})
    run("the consumer (${name})" ${emulator} ${out}/zel_consumer${SUFFIX})
    if(EXPORT)
        run("installing the consumer (${name})" ${CMAKE_COMMAND} --install ${out}
            --prefix ${WORK_DIR}/consumer_prefix)
    endif()
endfunction()

if(MODE STREQUAL "find_package")
    install_zel()
    consume(prefix_path -DCMAKE_PREFIX_PATH=${prefix})
    if(TOOLCHAIN)
        # The package's own directory, as docs/building.md names it for each mode.
        if(ZEL_COMPILED_LIB)
            consume(zel_dir -Dzel_DIR=${prefix}/lib/cmake/zel)
        else()
            consume(zel_dir -Dzel_DIR=${prefix}/share/cmake/zel)
        endif()
    endif()
elseif(MODE STREQUAL "subdirectory")
    set(args -DZEL_SOURCE_DIR=${SOURCE_DIR} -DZEL_COMPILED_LIB=${ZEL_COMPILED_LIB})
    if(EXPORT)
        list(APPEND args -DZEL_INSTALL=ON -DZEL_CONSUMER_EXPORT=ON)
    endif()
    consume(subdirectory ${args})
else()
    message(FATAL_ERROR "unknown MODE: ${MODE}")
endif()
