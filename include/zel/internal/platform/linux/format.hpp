// wsprintfA and wvsprintfA: Windows' small formatter, which is not printf.
// Its sizes are those of 32-bit Windows ('l' is 32 bits, 'I64' 64), it has no
// floating point, and it never writes more than 1024 characters.
#pragma once

#include <climits>
#include <cstdarg>

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// The most wsprintfA ever writes, terminator included.
constexpr int wsprintf_buffer_size = 1024;

// Drops whatever would not fit, so a conversion may end halfway.
class format_output {
public:
    explicit format_output(char* buffer) noexcept : m_buffer(buffer) {}

    void put(char c) noexcept {
        if (m_length < wsprintf_buffer_size - 1) {
            m_buffer[m_length++] = c;
        }
    }

    void put(char c, int count) noexcept {
        for (; count > 0 && m_length < wsprintf_buffer_size - 1; --count) {
            m_buffer[m_length++] = c;
        }
    }

    void put(const char* text, int length) noexcept {
        for (int i = 0; i < length; ++i) {
            put(text[i]);
        }
    }

    // Terminates the text and returns its length.
    int finish() noexcept {
        m_buffer[m_length] = '\0';
        return m_length;
    }

private:
    char* m_buffer;
    int m_length = 0;
};

struct format_field {
    bool left = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = 0;  // 0 is none, for numbers and strings alike
};

// Counts past the buffer's size change no output, so they saturate instead of
// overflowing.
inline int read_count(const char*& format) noexcept {
    int count = 0;
    for (; *format >= '0' && *format <= '9'; ++format) {
        if (count < wsprintf_buffer_size) {
            count = count * 10 + (*format - '0');
        }
    }
    return count;
}

inline int saturated_count(int count) noexcept {
    return count > wsprintf_buffer_size ? wsprintf_buffer_size : count;
}

// As on Windows, the width leaves the 0x prefix out, and '0' pads even when a
// precision is given.
inline void put_number(format_output& out, const format_field& field, ULONGLONG magnitude,
                       bool negative, unsigned base, bool upper_case, const char* prefix) noexcept {
    const char* symbols = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    int count = 0;
    do {
        digits[count++] = symbols[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);

    // No precision means 1, so that 0 prints as "0".
    const int precision = field.precision > 0 ? field.precision : 1;
    const int precision_zeros = precision > count ? precision - count : 0;
    const int body = (negative ? 1 : 0) + precision_zeros + count;
    const int padding = field.width > body ? field.width - body : 0;
    const bool zero_padded = field.zero && !field.left;

    if (!field.left && !zero_padded) {
        out.put(' ', padding);
    }
    for (; prefix != nullptr && *prefix != '\0'; ++prefix) {
        out.put(*prefix);
    }
    if (negative) {
        out.put('-');
    }
    out.put('0', precision_zeros + (zero_padded ? padding : 0));
    while (count > 0) {
        out.put(digits[--count]);
    }
    if (field.left) {
        out.put(' ', padding);
    }
}

inline void put_text(format_output& out, const format_field& field, const char* text,
                     int length) noexcept {
    const int padding = field.width > length ? field.width - length : 0;
    if (!field.left) {
        out.put(' ', padding);
    }
    out.put(text, length);
    if (field.left) {
        out.put(' ', padding);
    }
}

enum class argument_size { normal, half, quad };

inline int format_into(char* buffer, const char* format, va_list* args) noexcept {
    format_output out(buffer);
    while (*format != '\0') {
        if (*format != '%') {
            out.put(*format++);
            continue;
        }
        ++format;

        // The flags come in this order only.
        format_field field;
        if (*format == '-') {
            field.left = true;
            ++format;
        }
        if (*format == '#') {
            field.alternate = true;
            ++format;
        }
        if (*format == '0') {
            field.zero = true;
            ++format;
        }
        if (*format == '*') {
            ++format;
            const int width = va_arg(*args, int);
            if (width < 0) {
                field.left = true;
                field.width = width == INT_MIN ? wsprintf_buffer_size : saturated_count(-width);
            } else {
                field.width = saturated_count(width);
            }
        } else {
            field.width = read_count(format);
        }
        if (*format == '.') {
            ++format;
            if (*format == '*') {
                ++format;
                const int precision = va_arg(*args, int);
                field.precision = precision < 0 ? 0 : saturated_count(precision);
            } else {
                field.precision = read_count(format);
            }
        }

        argument_size size = argument_size::normal;
        if (*format == 'h') {
            size = argument_size::half;
            ++format;
        } else if (*format == 'l') {
            ++format;  // long is 32 bits, like int
        } else if (format[0] == 'I' && format[1] == '6' && format[2] == '4') {
            size = argument_size::quad;
            format += 3;
        }

        const char type = *format;
        if (type == '\0') {
            break;
        }
        ++format;
        switch (type) {
            case 'd':
            case 'i': {
                LONGLONG value;
                if (size == argument_size::half) {
                    value = static_cast<short>(va_arg(*args, int));
                } else if (size == argument_size::quad) {
                    value = va_arg(*args, LONGLONG);
                } else {
                    value = va_arg(*args, LONG);
                }
                const bool negative = value < 0;
                const ULONGLONG magnitude =
                    negative ? 0 - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
                put_number(out, field, magnitude, negative, 10, false, nullptr);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                ULONGLONG value;
                if (size == argument_size::half) {
                    value = static_cast<WORD>(va_arg(*args, unsigned int));
                } else if (size == argument_size::quad) {
                    value = va_arg(*args, ULONGLONG);
                } else {
                    value = va_arg(*args, DWORD);
                }
                const char* prefix = nullptr;
                if (type != 'u' && field.alternate) {
                    prefix = type == 'x' ? "0x" : "0X";
                }
                put_number(out, field, value, false, type == 'u' ? 10 : 16, type == 'X', prefix);
                break;
            }
            case 'p': {
                format_field pointer_field = field;
                pointer_field.precision = static_cast<int>(2 * sizeof(void*));
                const auto value = reinterpret_cast<ULONG_PTR>(va_arg(*args, void*));
                put_number(out, pointer_field, value, false, 16, true,
                           field.alternate ? "0X" : nullptr);
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(*args, int));
                put_text(out, field, &c, 1);
                break;
            }
            case 's': {
                const char* text = va_arg(*args, const char*);
                if (text == nullptr) {
                    text = "(null)";
                }
                const int longest = field.precision > 0 ? field.precision : INT_MAX;
                int length = 0;
                while (length < longest && text[length] != '\0') {
                    ++length;
                }
                put_text(out, field, text, length);
                break;
            }
            default:
                // Not a conversion (as in "%%"): the character stands for itself.
                out.put(type);
                break;
        }
    }
    return out.finish();
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments) noexcept {
    using namespace zel::internal::platform;
    if (buffer == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    if (format == nullptr) {
        buffer[0] = '\0';
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    va_list args;
    va_copy(args, arguments);
    const int length = format_into(buffer, format, &args);
    va_end(args);
    return length;
}

inline int wsprintfA(LPSTR buffer, LPCSTR format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int length = wvsprintfA(buffer, format, args);
    va_end(args);
    return length;
}

}  // namespace win32
}  // namespace zel
