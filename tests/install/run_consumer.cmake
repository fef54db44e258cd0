# Installs zel from BUILD_DIR into a fresh prefix and builds and runs the
# consumer against it (find_package), or, with MODE=subdirectory, against
# the source tree (add_subdirectory).
foreach(var SOURCE_DIR BUILD_DIR WORK_DIR MODE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(consumer_build ${WORK_DIR}/build)
if(MODE STREQUAL "find_package")
    set(prefix ${WORK_DIR}/prefix)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "install failed")
    endif()
    set(configure_args -DCMAKE_PREFIX_PATH=${prefix})
else()
    set(configure_args -DZEL_SOURCE_DIR=${SOURCE_DIR})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${consumer_build}
                        ${configure_args} RESULT_VARIABLE result)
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
