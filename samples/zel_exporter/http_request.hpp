// The head of an HTTP/1.x request: where it ends in what a client has sent
// so far, and what the exporter needs of it.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

namespace zel_exporter {

struct request_head {
    std::string method;
    std::string path;    // the target without its query
    std::string accept;  // every Accept header's value, joined by ", "
};

enum class head_status {
    complete,
    malformed,            // 400
    version_unsupported,  // 505: HTTP/2 and later spoken over HTTP/1's text
};

namespace detail {

// A token character (RFC 9110): what methods and header names are made of.
inline bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

inline bool is_token(std::string_view text) {
    for (char c : text) {
        if (!is_token_char(c)) return false;
    }
    return !text.empty();
}

inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The path of a request target: an origin form without its query, or the
// path of an absolute form ("http://host:port/metrics" is "/metrics").
inline std::string path_of(std::string_view target) {
    if (target.size() > 7 && strncasecmp(target.data(), "http://", 7) == 0) {
        const std::size_t slash = target.find('/', 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace detail

// Blank lines a client sends before its request line are passed over.
inline std::size_t leading_blank_lines(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    return at;
}

// Where the head ends in BYTES, just after its blank line, or npos while
// it has not all come. FROM is how far an earlier call searched, so that a
// head that comes a byte at a time is searched once, not once a byte.
inline std::size_t head_end(std::string_view bytes, std::size_t from = 0) {
    const std::size_t start = leading_blank_lines(bytes);
    for (std::size_t at = from > start ? from : start; at < bytes.size(); ++at) {
        if (bytes[at] != '\n') continue;  // and so at > start
        if (bytes[at - 1] == '\n') return at + 1;
        if (bytes[at - 1] == '\r' && at >= start + 2 && bytes[at - 2] == '\n') return at + 1;
    }
    return std::string_view::npos;
}

// False as soon as BYTES cannot be the start of a request (a TLS hello on
// the plain port, say), so that it is answered at once, not at a timeout.
inline bool could_be_request(std::string_view bytes) {
    bytes.remove_prefix(leading_blank_lines(bytes));
    const std::size_t method_end = bytes.find(' ');
    const std::string_view method = bytes.substr(0, method_end);
    return (method.empty() || detail::is_token(method)) && method.size() <= 32;
}

// Reads a whole head, up to and with its blank line (as head_end finds
// it), each line ended by CRLF or a bare LF.
inline head_status parse_request_head(std::string_view head, request_head& out) {
    head.remove_prefix(leading_blank_lines(head));
    const auto next_line = [&head]() {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    // method SP target SP HTTP/x.y
    const std::string_view line = next_line();
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return head_status::malformed;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!detail::is_token(method) || target.empty() || version.size() != 8 ||
        version.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7]))) {
        return head_status::malformed;
    }
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return head_status::malformed;
    }
    if (version[5] != '1') return head_status::version_unsupported;

    out.method.assign(method);
    out.path = detail::path_of(target);
    out.accept.clear();
    for (std::string_view field = next_line(); !field.empty(); field = next_line()) {
        // A folded line (obsolete) or a name with a space before its colon
        // is how requests are smuggled past proxies: refused, not guessed.
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !detail::is_token(field.substr(0, colon))) {
            return head_status::malformed;
        }
        const std::string_view value = detail::trimmed(field.substr(colon + 1));
        for (char c : value) {
            if (c == '\0' || c == '\r') return head_status::malformed;
        }
        if (colon == 6 && strncasecmp(field.data(), "accept", 6) == 0) {
            if (!out.accept.empty()) out.accept += ", ";
            out.accept.append(value);
        }
    }
    return head_status::complete;
}

}  // namespace zel_exporter
