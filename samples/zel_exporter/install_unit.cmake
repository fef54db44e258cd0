# Installs zel-exporter.service with ExecStart at the installed exporter.
# Run by cmake --install, where CMAKE_INSTALL_PREFIX is the prefix of this
# installation (--prefix included), which the build cannot know.
#   ZEL_UNIT_IN    the unit's template
#   ZEL_UNIT_WORK  a folder of the build tree for the configured copy
#   ZEL_UNIT_DIR   where the unit goes, under the prefix unless absolute
#   ZEL_BINDIR     where the exporter went, likewise
foreach(dir ZEL_UNIT_DIR ZEL_BINDIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
endforeach()
# Quoted in the unit, for a prefix with spaces; % starts a specifier there.
string(REPLACE "%" "%%" ZEL_EXPORTER_PATH "${ZEL_BINDIR}/zel_exporter")
# A copy per prefix: installs into two prefixes at once (the tests do) must
# not take each other's.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(configured "${ZEL_UNIT_WORK}/${prefix_key}/zel-exporter.service")
configure_file("${ZEL_UNIT_IN}" "${configured}" @ONLY)
file(INSTALL DESTINATION "${ZEL_UNIT_DIR}" TYPE FILE FILES "${configured}")
