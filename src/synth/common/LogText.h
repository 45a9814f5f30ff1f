#pragma once

#include <cstddef>

// Text a client sent, made fit for a log line: every byte that is not
// printable ASCII, and the backslash so that the escapes stay unambiguous,
// is written as \xNN. No line can then be forged with a newline or carry a
// terminal's control sequence. Header-only: the synthesis core and the host
// both log client text and neither links the other.
//
// Reads up to len bytes of text, stopping at a NUL; writes at most cap - 1
// bytes and a NUL (never a cut escape) and returns the bytes written.
inline size_t log_escape(char* out, size_t cap, const char* text, size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (cap == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; i < len && text[i] != 0; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            if (n + 1 >= cap) break;
            out[n++] = static_cast<char>(c);
        } else {
            if (n + 4 >= cap) break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = 0;
    return n;
}

// Cuts the line breaks and blanks a text ends in (libsndfile's may end in
// one) and returns its new length: a reply carries the reason alone, and a
// log line brings its own break.
inline size_t trim_line_end(char* text, size_t len) {
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) text[--len] = 0;
    return len;
}

// A client's text as a log line shows it: escaped with log_escape into a
// buffer of its own, on the stack, since the audio thread logs too. Longer
// text is cut, never an escape in it; a line carries 960 bytes anyway.
//   qx_log("File '%s' could not be loaded\n", LogShown(path).c_str());
class LogShown {
public:
    static constexpr size_t kMax = 512;
    explicit LogShown(const char* text, size_t len = static_cast<size_t>(-1)) {
        log_escape(mText, sizeof mText, text ? text : "", text ? len : 0);
    }
    template <class Text, class = decltype(static_cast<const Text*>(nullptr)->data())>
    explicit LogShown(const Text& text) : LogShown(text.data(), text.size()) {}
    const char* c_str() const { return mText; }

private:
    char mText[kMax];
};
