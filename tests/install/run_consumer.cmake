# Installs zel from BUILD_DIR into a fresh prefix and builds and runs the
# consumer against it (MODE=find_package, or MODE=pkg-config with the
# compiler CXX and pkg-config's flags alone), or, with MODE=subdirectory,
# against the source tree (add_subdirectory). The consumer is built in
# zel's mode of BUILD_DIR, header-only or compiled.
foreach(var SOURCE_DIR BUILD_DIR WORK_DIR MODE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(consumer_build ${WORK_DIR}/build)
# Installs zel into a fresh prefix.
macro(install_zel)
    set(prefix ${WORK_DIR}/prefix)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "install failed")
    endif()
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
    file(MAKE_DIRECTORY ${consumer_build})
    execute_process(COMMAND ${CXX} -std=c++17 -Wall -Wextra -Werror ${expect_mode}
                            ${SOURCE_DIR}/tests/install/consumer/consumer.cpp ${flags}
                            -o ${consumer_build}/zel_consumer
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "building the consumer with pkg-config's flags (${flags}) failed")
    endif()
    execute_process(COMMAND ${consumer_build}/zel_consumer RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "the consumer failed: ${result}")
    endif()
    return()
elseif(MODE STREQUAL "find_package")
    install_zel()
    set(configure_args -DCMAKE_PREFIX_PATH=${prefix})
else()
    set(configure_args -DZEL_SOURCE_DIR=${SOURCE_DIR} -DZEL_COMPILED_LIB=${ZEL_COMPILED_LIB})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${consumer_build}
                        ${configure_args} -DCMAKE_CXX_FLAGS=${expect_mode} RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build} RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${consumer_build}/zel_consumer RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "the consumer failed: ${result}")
endif()
