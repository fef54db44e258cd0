# Our own targets build with every common warning; with
# ZEL_WARNINGS_AS_ERRORS (our presets and CI) warnings are errors too.
function(zel_strict_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${ZEL_WARNINGS_AS_ERRORS}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
            $<$<BOOL:${ZEL_WARNINGS_AS_ERRORS}>:-Werror>)
        # clang asks for braces around an aggregate's base, which brace
        # elision leaves out by design: the named test cases rely on it.
        if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            target_compile_options(${target} PRIVATE -Wno-missing-braces)
        endif()
    endif()
endfunction()
