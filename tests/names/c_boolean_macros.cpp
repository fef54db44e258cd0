// TRUE and FALSE as macros before zel's headers, as curses, libjpeg or rpc
// leave them: zel's own constants must step aside for them.
#define TRUE 1
#define FALSE 0

#include <zel/file_time.hpp>
#include <zel/time_provider.hpp>

bool zel_works_beside_c_boolean_macros() {
    // 2003-12-15 13:45:01.123 UTC.
    const zel::file_time instant(127159695011230000ull);
    zel::SYSTEMTIME st{};
    const bool converted = instant.to_system_time(&st);
    return converted == TRUE && st.wYear == 2003 && st.wMonth == 12 && st.wDay == 15 &&
           st.wHour == 13 && st.wMinute == 45 && st.wSecond == 1 && st.wMilliseconds == 123;
}
