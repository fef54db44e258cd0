// A shared library of the program's own that takes timestamps too.
#include <zel/time_provider.hpp>

__attribute__((visibility("default"))) bool plugin_file_time(zel::FILETIME* ft) {
    return zel::time_provider::instance().get_file_time(ft);
}
