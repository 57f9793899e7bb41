// The graph text format as the solver's reader takes it (text_format.cpp),
// for the reader itself and for tools that look into a file before the solver
// reads it (which instance its header names, which terms would be added), so
// that no tool decides differently from the reader.
//
// Formatted-input rules: literal characters must match exactly, white space
// of any kind and amount may precede each number and the type word, and
// whatever follows the last number of a term is ignored. The header is
// "nodes=", "edges=", "labels=" with a decimal int each, then "type=" and a
// word of at most 10 characters. After it the rest is taken in pieces of at
// most 255 characters (a line, or a part of a longer one): a piece starting
// with 'e', two ids and four values is a pairwise term, one starting with 'n',
// one id and two values a unary term, anything else is ignored. Every number
// is range-checked, so that no file can reach undefined behaviour.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace qpbo {
namespace text {

inline bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Outcome of reading one number.
enum class Number { missing, ok, out_of_range };

// A decimal integer with an optional sign, after optional white space, from a
// string; *p is moved past what was read. Values beyond long long are
// out_of_range, never undefined.
inline Number scan_integer(const char*& p, long long& value) {
    const char* s = p;
    while (is_space(static_cast<unsigned char>(*s))) ++s;
    const char* digits = s;
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return Number::missing;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(s, &end, 10);
    p = end;
    return errno == ERANGE ? Number::out_of_range : Number::ok;
}

template <typename REAL>
Number scan_value(const char*& p, REAL& value, std::true_type /*integer*/) {
    long long v;
    const Number r = scan_integer(p, v);
    if (r != Number::ok) return r;
    if (v < static_cast<long long>(std::numeric_limits<REAL>::min()) ||
        v > static_cast<long long>(std::numeric_limits<REAL>::max()))
        return Number::out_of_range;
    value = static_cast<REAL>(v);
    return Number::ok;
}

template <typename REAL>
Number scan_value(const char*& p, REAL& value, std::false_type /*floating*/) {
    const char* s = p;
    while (is_space(static_cast<unsigned char>(*s))) ++s;
    if (*s == '\0') return Number::missing;
    errno = 0;
    char* end = nullptr;
    const REAL v = std::is_same<REAL, float>::value ? static_cast<REAL>(std::strtof(s, &end))
                                                     : static_cast<REAL>(std::strtod(s, &end));
    if (end == s) return Number::missing;
    p = end;
    // Overflow is out of range; underflow gives a tiny or zero value and is kept.
    if (errno == ERANGE && (v > 1 || v < -1)) return Number::out_of_range;
    value = v;
    return Number::ok;
}

template <typename REAL>
Number scan_value(const char*& p, REAL& value) {
    return scan_value(p, value, std::integral_constant<bool, std::is_integral<REAL>::value>());
}

// One line of the own format: the letter, `ids` variable ids, `count` values.
// Returns missing when the line is not of this shape, out_of_range when it is
// but a number cannot be represented.
template <typename REAL>
Number scan_line(const char* line, char letter, int ids, long long* id, int count, REAL* values) {
    if (line[0] != letter) return Number::missing;
    const char* p = line + 1;
    bool in_range = true;
    for (int k = 0; k < ids; ++k) {
        const Number r = scan_integer(p, id[k]);
        if (r == Number::missing) return Number::missing;
        if (r == Number::out_of_range) in_range = false;
    }
    for (int k = 0; k < count; ++k) {
        const Number r = scan_value(p, values[k]);
        if (r == Number::missing) return Number::missing;
        if (r == Number::out_of_range) in_range = false;
    }
    return in_range ? Number::ok : Number::out_of_range;
}

// Header reading on the stream, with the rules of formatted input.
inline void skip_space(std::FILE* f) {
    int c;
    while ((c = std::getc(f)) != EOF && is_space(c)) {
    }
    if (c != EOF) std::ungetc(c, f);
}

inline bool match_literal(std::FILE* f, const char* text) {
    for (; *text; ++text) {
        const int c = std::getc(f);
        if (c != static_cast<unsigned char>(*text)) {
            if (c != EOF) std::ungetc(c, f);
            return false;
        }
    }
    return true;
}

// "%d": white space, an optional sign, digits; the value must fit an int.
inline bool read_int(std::FILE* f, int& value) {
    skip_space(f);
    char buf[32];
    std::size_t len = 0;
    bool too_long = false;
    int c = std::getc(f);
    if (c == '+' || c == '-') {
        buf[len++] = static_cast<char>(c);
        c = std::getc(f);
    }
    bool any = false;
    while (c >= '0' && c <= '9') {
        any = true;
        if (len + 1 < sizeof buf) buf[len++] = static_cast<char>(c);
        else too_long = true;
        c = std::getc(f);
    }
    if (c != EOF) std::ungetc(c, f);
    if (!any || too_long) return false;
    buf[len] = '\0';
    const char* p = buf;
    long long v;
    if (scan_integer(p, v) != Number::ok || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// "%10s": white space, then at most `width` characters up to the next space.
inline bool read_word(std::FILE* f, char* buf, int width) {
    skip_space(f);
    int len = 0;
    int c;
    while (len < width && (c = std::getc(f)) != EOF) {
        if (is_space(c)) {
            std::ungetc(c, f);
            break;
        }
        buf[len++] = static_cast<char>(c);
    }
    buf[len] = '\0';
    return len > 0;
}

inline bool read_header_int(std::FILE* f, const char* key, int& value) {
    if (!match_literal(f, key) || !read_int(f, value)) return false;
    skip_space(f);
    return true;
}

struct Header {
    int nodes = 0, edges = 0, labels = 0;
    char type[11] = {};
};

// Reads the header; on success f is where the terms begin. False for a
// header the reader calls malformed, a negative count of variables included
// (it must not reach CreateNodes).
inline bool read_header(std::FILE* f, Header& h) {
    if (!read_header_int(f, "nodes=", h.nodes) || !read_header_int(f, "edges=", h.edges) ||
        !read_header_int(f, "labels=", h.labels) || !match_literal(f, "type=") || !read_word(f, h.type, 10) ||
        h.nodes < 0)
        return false;
    skip_space(f);
    return true;
}

// Calls unary(v, E0, E1) and pairwise(i, j, E) for each term of the rest of f
// in the order of the file, for a graph of n variables. Returns false at the
// first term whose ids or values are out of range (the terms before it have
// been passed on), true at the end of the file.
template <typename REAL, typename UNARY, typename PAIRWISE>
bool scan_terms(std::FILE* f, int n, UNARY unary, PAIRWISE pairwise) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long long id[2];
        REAL v[4];
        Number r = scan_line(line, 'e', 2, id, 4, v);
        if (r != Number::missing) {
            if (r == Number::out_of_range || id[0] < 0 || id[0] >= n || id[1] < 0 || id[1] >= n ||
                id[0] == id[1])
                return false;
            pairwise(static_cast<int>(id[0]), static_cast<int>(id[1]), static_cast<const REAL*>(v));
            continue;
        }
        r = scan_line(line, 'n', 1, id, 2, v);
        if (r != Number::missing) {
            if (r == Number::out_of_range || id[0] < 0 || id[0] >= n) return false;
            unary(static_cast<int>(id[0]), v[0], v[1]);
        }
    }
    return true;
}

}  // namespace text
}  // namespace qpbo
