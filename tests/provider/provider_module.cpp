// A shared library that has zel header-only (or the static library) and
// makes its provider; how it is linked, and loaded, decides whether that
// provider is the program's or one of its own.
#include <zel/time_provider.hpp>

#define ZEL_TEST_MODULE_FUNCTION2(name) zel_test_module_##name
#define ZEL_TEST_MODULE_FUNCTION(name) ZEL_TEST_MODULE_FUNCTION2(name)

extern "C" __attribute__((visibility("default"))) const void* ZEL_TEST_MODULE_FUNCTION(
    ZEL_TEST_MODULE)(zel::FILETIME* ft) {
    zel::time_provider& provider = zel::time_provider::instance();
    return provider.get_file_time(ft) ? &provider : nullptr;
}
