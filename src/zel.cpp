// The compiled library: everything of zel that is not on the query path,
// once for the whole program (CMake option ZEL_COMPILED_LIB).
#if !defined(ZEL_COMPILED_LIB)
#error "src/zel.cpp is the compiled library: build it with ZEL_COMPILED_LIB defined"
#endif

#include "zel/internal/calendar/file_time-inl.hpp"
#include "zel/internal/observers/statistics-inl.hpp"
#include "zel/internal/openmetrics-inl.hpp"
#include "zel/internal/platform/native-inl.hpp"
#include "zel/internal/settings-inl.hpp"
#include "zel/internal/time_provider-inl.hpp"

// The one synchronizer a program makes, on the system's own platform.
template class zel::internal::basic_synchronizer<zel::internal::native::platform>;
