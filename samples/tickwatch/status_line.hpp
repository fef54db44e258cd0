// The status line: one line on standard error, redrawn in place while the
// collector runs, and only when standard error is a console.
//
// It sits on its own line below the prompt, which has no line end of its
// own: the summary at the stop continues the prompt's line. So the status
// line is drawn with "\r" and erase-to-end-of-line, and at the end it is
// erased and the cursor goes back up to the end of the prompt. A console
// that takes no escape sequences gets plain "\r" redraws, padded with
// spaces; the summary then begins on the status line's row.
#pragma once

#include <cstddef>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>

#include "console_platform.hpp"

class status_line {
public:
    status_line() {
        if (!isConsole(standard_error)) return;
        m_shown = true;
        m_escapes = m_consoleEscapes.enable();
        m_promptAbove = isConsole(standard_output);
    }
    ~status_line() { end(); }
    status_line(const status_line&) = delete;
    status_line& operator=(const status_line&) = delete;

    // Writes the prompt to standard output, and opens the status line's
    // row below it. Together, so that no reported line comes between them.
    void begin(const std::string& prompt) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::cout << prompt << std::flush;
        m_promptLength = prompt.size();
        if (!m_shown) return;
        if (m_promptAbove) std::cerr << '\n';
        m_begun = true;
    }

    void draw(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_begun) return;
        std::cerr << '\r' << text;
        if (m_escapes) {
            std::cerr << "\x1b[K";
        } else if (text.size() < m_text.size()) {
            std::cerr << std::string(m_text.size() - text.size(), ' ');
        }
        std::cerr << std::flush;
        m_text = text;
    }

    // A line of its own on standard error, from any thread; it goes above
    // the status line.
    void say(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_begun) {
            std::cerr << line << std::endl;
            return;
        }
        const std::string text = m_text;
        erase();
        std::cerr << line << '\n' << text << std::flush;
        m_text = text;
        // The prompt is no longer on the row above.
        m_promptAbove = false;
    }

    // Erases the status line for good and puts the cursor where the prompt
    // left it, if the prompt is still right above.
    void end() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_begun) {
            erase();
            if (m_escapes && m_promptAbove) {
                std::cerr << "\x1b[A\x1b[" << m_promptLength << 'C';
            }
            std::cerr << std::flush;
            m_begun = false;
        }
        m_consoleEscapes.restore();
        m_shown = false;
    }

private:
    // Leaves the cursor at the start of an empty status row. Under m_lock.
    void erase() {
        if (m_escapes) {
            std::cerr << "\r\x1b[K";
        } else {
            std::cerr << '\r' << std::string(m_text.size(), ' ') << '\r';
        }
        m_text.clear();
    }

    std::mutex m_lock;
    console_escapes m_consoleEscapes;
    bool m_shown = false;
    bool m_escapes = false;
    bool m_promptAbove = false;
    bool m_begun = false;
    std::size_t m_promptLength = 0;
    std::string m_text;
};
