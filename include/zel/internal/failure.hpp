// How zel reports an error, with exceptions or without (-fno-exceptions).
//
// With exceptions, fail<E>(args...) throws E(args...). Without, nothing can
// carry the error back to the caller: it writes E's message to standard
// error (and, on Windows, to an attached debugger) and aborts, as a failed
// throw would have ended the program too. The public calls that can fail have
// non-throwing ways to find out first, e.g. settings::why_invalid().
//
// ZEL_TRY / ZEL_CATCH(type) / ZEL_RETHROW are try, catch and throw; without
// exceptions the handler is never entered, so it must not name the
// exception it catches.
#pragma once

#include <cstdlib>
#include <utility>

#include "platform/telling.hpp"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define ZEL_EXCEPTIONS 1
#define ZEL_TRY try
#define ZEL_CATCH(type) catch (type)
#define ZEL_RETHROW throw
#else
#define ZEL_EXCEPTIONS 0
#define ZEL_TRY if (true)
#define ZEL_CATCH(type) else if (false)
#define ZEL_RETHROW static_cast<void>(0)
#endif

namespace zel {
namespace internal {

template <class Exception, class... Args>
[[noreturn]] void fail(Args&&... args) {
#if ZEL_EXCEPTIONS
    throw Exception(std::forward<Args>(args)...);
#else
    const Exception error(std::forward<Args>(args)...);
    native::tell_user(error.what());
    std::abort();
#endif
}

}  // namespace internal
}  // namespace zel
