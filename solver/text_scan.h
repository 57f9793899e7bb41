// The graph text format as the solver's reader takes it (text_format.cpp),
// for the reader itself and for tools that read the same files (qpbo-solve),
// so that no tool decides differently from the reader.
//
// Grammar. The header is "nodes=", "edges=", "labels=" with a decimal count
// each, then "type=" and a word, read with the rules of formatted input: the
// keys must match exactly, and white space of any kind and amount (empty
// lines included) may come before the first key, after each key's value and
// before each number and the word. After the word the rest of the file is read line by line, the rest of
// the word's own line first. Each line is one of
//
//   (empty, or blanks only)
//   # any comment
//   n i  E0 E1                                 unary term of variable i
//   e i j  E00 E01 E10 E11                     pairwise term, i != j
//   t i j k  E000 E001 E010 E011 E100 E101 E110 E111
//                                              triple term, i, j, k distinct
//
// with the tokens separated by blanks (spaces or tabs; a carriage return
// before the newline is a blank too), the ids decimal integers in 0 ..
// nodes-1, and the values numbers of the header's type (decimal integers for
// int32 and int64, what strtod reads for float and double), each within the
// type's range. A "#" token after the last value starts a comment. In a triple
// term the value at position 4a + 2b + c is the energy of i = a, j = b, k = c.
// The number of "e" lines must equal the header's edges= count.
//
// Reading stops at the first line that breaks these rules, with its line
// number and what was expected there; the terms before it have been passed on.
// Every number is range-checked, so that no file can reach undefined
// behaviour.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace qpbo {
namespace text {

inline bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// White space inside a line.
inline bool is_blank(int c) { return c != '\n' && is_space(c); }

// What stopped the reading. `detail` says what was expected, for every fault.
enum class Fault {
    none,
    unreadable,  // the file cannot be read (detail: the system's reason)
    format,      // a line breaks the grammar, or the counts disagree
    labels,      // labels= is not 2
    type         // left to the caller: the type word names no instance it takes
};

struct Error {
    Fault fault = Fault::none;
    long long line = 0;  // 1-based; 0 when the fault has no line
    std::string detail;
    bool set(Fault f, long long at, std::string what) {
        fault = f;
        line = at;
        detail = std::move(what);
        return false;
    }
};

// A file read in blocks, byte by byte or line by line, counting lines.
class Input {
public:
    explicit Input(std::FILE* f) : f_(f) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    int peek() { return pos_ < len_ || fill() ? static_cast<unsigned char>(buf_[pos_]) : EOF; }
    int get() {
        const int c = peek();
        if (c != EOF) {
            ++pos_;
            if (c == '\n') ++line_;
        }
        return c;
    }
    // The rest of the current line without its newline; false at the end of
    // the file when nothing is left.
    bool read_line(std::string& s) {
        s.clear();
        if (peek() == EOF) return false;
        while (pos_ < len_ || fill()) {
            const char* start = buf_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl) {
                const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                s.append(start, k);
                pos_ += k + 1;
                ++line_;
                return true;
            }
            s.append(start, len_ - pos_);
            pos_ = len_;
        }
        return true;
    }
    // The number of the line being read.
    long long line() const { return line_; }
    // The system's error number when a read failed, else 0.
    int read_error() const { return read_errno_; }

private:
    bool fill() {
        if (at_end_) return false;
        errno = 0;
        len_ = std::fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        if (len_ == 0) {
            at_end_ = true;
            if (std::ferror(f_)) read_errno_ = errno ? errno : EIO;
        }
        return len_ != 0;
    }

    std::FILE* f_;
    char buf_[16384];
    std::size_t pos_ = 0, len_ = 0;
    bool at_end_ = false;
    int read_errno_ = 0;
    long long line_ = 1;
};

// A token as it may be shown in a message: at most 24 characters, those that
// cannot be printed as '?'.
inline std::string shown(const char* p, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n && k < 24; ++k) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        s += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (n > 24) s += "...";
    return s;
}

// "-12", "+3", "40": a sign and digits, the whole token.
inline bool all_integer(const char* p, const char* end) {
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return false;
    for (; p < end; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Outcome of converting one token.
enum class Number { missing, ok, out_of_range };

// A whole token as a decimal integer. The token ends at a blank or at the end
// of a NUL-terminated line, so that strtoll stops where the token does.
inline Number integer_token(const char* p, const char* end, long long& value) {
    if (!all_integer(p, end)) return Number::missing;
    errno = 0;
    value = std::strtoll(p, nullptr, 10);
    return errno == ERANGE ? Number::out_of_range : Number::ok;
}

template <typename REAL>
Number value_token(const char* p, const char* end, REAL& value, std::true_type /*integer*/) {
    long long v;
    const Number r = integer_token(p, end, v);
    if (r != Number::ok) return r;
    if (v < static_cast<long long>(std::numeric_limits<REAL>::min()) ||
        v > static_cast<long long>(std::numeric_limits<REAL>::max()))
        return Number::out_of_range;
    value = static_cast<REAL>(v);
    return Number::ok;
}

template <typename REAL>
Number value_token(const char* p, const char* end, REAL& value, std::false_type /*floating*/) {
    errno = 0;
    char* stop = nullptr;
    const REAL v = std::is_same<REAL, float>::value ? static_cast<REAL>(std::strtof(p, &stop))
                                                    : static_cast<REAL>(std::strtod(p, &stop));
    if (stop != end) return Number::missing;
    // Overflow is out of range; underflow gives a tiny or zero value and is kept.
    if (errno == ERANGE && (v > 1 || v < -1)) return Number::out_of_range;
    value = v;
    return Number::ok;
}

template <typename REAL>
Number value_token(const char* p, const char* end, REAL& value) {
    return value_token(p, end, value, std::integral_constant<bool, std::is_integral<REAL>::value>());
}

// The blank-separated tokens of one line, a comment token ending them.
class Tokens {
public:
    explicit Tokens(const std::string& line) : p_(line.c_str()), end_(line.c_str() + line.size()) {}
    // The next token, or false at the end of the line or at a comment.
    bool next(const char*& start, const char*& stop) {
        while (p_ < end_ && is_blank(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ == end_ || *p_ == '#') return false;
        start = p_;
        while (p_ < end_ && !is_blank(static_cast<unsigned char>(*p_))) ++p_;
        stop = p_;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// ------------------------------------------------------------------ header

struct Header {
    int nodes = 0, edges = 0, labels = 0;
    std::string type;
    long long edges_line = 0, type_line = 0;
};

inline void skip_space(Input& in) {
    while (is_space(in.peek())) in.get();
}

// A key of the header, literally.
inline bool header_key(Input& in, const char* key, Error& e) {
    for (const char* k = key; *k; ++k) {
        if (in.peek() != static_cast<unsigned char>(*k))
            return e.set(Fault::format, in.line(), std::string("expected \"") + key + "\"");
        in.get();
    }
    return true;
}

// A key and its count: white space, an optional sign, digits; the count must
// fit an int.
inline bool header_count(Input& in, const char* key, int& value, bool negative_ok, Error& e) {
    if (!header_key(in, key, e)) return false;
    skip_space(in);
    std::string digits;
    if (in.peek() == '+' || in.peek() == '-') digits += static_cast<char>(in.get());
    while (in.peek() >= '0' && in.peek() <= '9' && digits.size() < 40) digits += static_cast<char>(in.get());
    long long v = 0;
    const Number r = integer_token(digits.c_str(), digits.c_str() + digits.size(), v);
    const std::string what = std::string("a count after \"") + key + "\"";
    if (r == Number::missing || (!negative_ok && v < 0))
        return e.set(Fault::format, in.line(), "expected " + what);
    if (r == Number::out_of_range || (in.peek() >= '0' && in.peek() <= '9') || v < INT32_MIN || v > INT32_MAX)
        return e.set(Fault::format, in.line(), what + " is out of range");
    value = static_cast<int>(v);
    skip_space(in);
    return true;
}

inline bool read_header_fields(Input& in, Header& h, Error& e) {
    skip_space(in);
    if (!header_count(in, "nodes=", h.nodes, false, e)) return false;
    h.edges_line = in.line();
    if (!header_count(in, "edges=", h.edges, false, e)) return false;
    const long long labels_line = in.line();
    if (!header_count(in, "labels=", h.labels, true, e) || !header_key(in, "type=", e)) return false;
    skip_space(in);
    h.type_line = in.line();
    h.type.clear();
    while (in.peek() != EOF && !is_space(in.peek())) h.type += static_cast<char>(in.get());
    if (h.type.empty()) return e.set(Fault::format, in.line(), "expected a type word after \"type=\"");
    if (h.labels != 2)
        return e.set(Fault::labels, labels_line,
                     "expected \"labels=2\", not \"labels=" + std::to_string(h.labels) + "\"");
    return true;
}

// Reads the header; on success `in` is where the terms begin (possibly on the
// type word's line). The type word is the caller's to check.
inline bool read_header(Input& in, Header& h, Error& e) {
    if (read_header_fields(in, h, e)) return true;
    if (in.read_error()) e.set(Fault::unreadable, 0, std::strerror(in.read_error()));
    return false;
}

// ------------------------------------------------------------------- terms

// One term line's shape: its letter, how many ids and values it has, and how
// its values are introduced in a message.
struct LineShape {
    char letter;
    int ids, values;
    const char* ids_text;   // "a variable id", "2 variable ids", ...
    const char* after_ids;  // "n i", "e i j", ...
    const char* distinct;   // the message when ids repeat
};

inline const LineShape* line_shape(char letter) {
    static const LineShape shapes[] = {
        {'n', 1, 2, "a variable id", "n i", ""},
        {'e', 2, 4, "2 variable ids", "e i j", "a pairwise term needs two different variables"},
        {'t', 3, 8, "3 variable ids", "t i j k", "a triple term needs three different variables"},
    };
    for (const LineShape& s : shapes)
        if (s.letter == letter) return &s;
    return nullptr;
}

inline std::string lines_text(long long count) {
    return std::to_string(count) + (count == 1 ? " \"e\" line" : " \"e\" lines");
}

// One term line, as read: its shape, ids and values.
template <typename REAL>
struct TermLine {
    const LineShape* shape = nullptr;  // nullptr: a blank line or a comment
    int id[3] = {};
    REAL values[8] = {};
};

// The ids of a term line after its letter: false with the fault set.
inline bool read_ids(Tokens& tokens, const LineShape& shape, int nodes, int* id, long long at, Error& e) {
    const char *p, *end;
    for (int k = 0; k < shape.ids; ++k) {
        long long v = 0;
        const Number r = tokens.next(p, end) ? integer_token(p, end, v) : Number::missing;
        if (r == Number::missing)
            return e.set(Fault::format, at,
                         std::string("expected ") + shape.ids_text + " after \"" + shape.letter + "\"");
        if (r == Number::out_of_range || v < 0 || v >= nodes)
            return e.set(Fault::format, at,
                         "variable " + shown(p, std::size_t(end - p)) +
                             " out of range for nodes=" + std::to_string(nodes));
        id[k] = static_cast<int>(v);
    }
    for (int a = 0; a < shape.ids; ++a)
        for (int b = a + 1; b < shape.ids; ++b)
            if (id[a] == id[b]) return e.set(Fault::format, at, shape.distinct);
    return true;
}

// The values of a term line after its ids, and nothing after them but a
// comment: false with the fault set.
template <typename REAL>
bool read_values(Tokens& tokens, const LineShape& shape, const char* type_name, REAL* values, long long at,
                 Error& e) {
    const char *p, *end;
    const std::string expected =
        "expected " + std::to_string(shape.values) + " numbers after \"" + shape.after_ids + "\"";
    for (int k = 0; k < shape.values; ++k) {
        const Number r = tokens.next(p, end) ? value_token(p, end, values[k]) : Number::missing;
        if (r == Number::missing) return e.set(Fault::format, at, expected);
        if (r == Number::out_of_range)
            return e.set(Fault::format, at,
                         "value " + shown(p, std::size_t(end - p)) + " out of range for " + type_name);
    }
    if (tokens.next(p, end)) return e.set(Fault::format, at, expected);
    return true;
}

// Parses one line (number `at`) of the terms: false with the fault set.
// A triple line is a fault unless `triples`, with `no_triples` as its detail.
template <typename REAL>
bool read_term_line(const std::string& line, long long at, const Header& h, const char* type_name,
                    bool triples, const char* no_triples, TermLine<REAL>& t, Error& e) {
    Tokens tokens(line);
    const char *p, *end;
    t.shape = nullptr;
    if (!tokens.next(p, end)) return true;  // blank or comment
    t.shape = end - p == 1 ? line_shape(*p) : nullptr;
    if (!t.shape)
        return e.set(Fault::format, at,
                     "expected \"n\", \"e\", \"t\" or \"#\" at the start of a line, not \"" +
                         shown(p, std::size_t(end - p)) + "\"");
    if (t.shape->letter == 't' && !triples) return e.set(Fault::format, at, no_triples);
    return read_ids(tokens, *t.shape, h.nodes, t.id, at, e) &&
           read_values(tokens, *t.shape, type_name, t.values, at, e);
}

// Reads the terms of the rest of `in` for a graph of h.nodes variables and
// passes each to `sink` in the order of the file:
//   sink.unary(v, E0, E1), sink.pairwise(i, j, E), sink.triple(v, E)
// with ints v, i, j, an int v[3] and `const REAL*` E of 4 or 8 values; each
// returns nullptr when it takes the term, or what refuses it (a fault at the
// term's line). `type_name` is the header's type for messages; a triple line
// is a fault unless `triples`, with `no_triples` as its detail. Returns false
// at the first fault (the terms before it passed on), true at the end of the
// file when the count of "e" lines is the header's.
template <typename REAL, typename SINK>
bool read_terms(Input& in, const Header& h, const char* type_name, bool triples, const char* no_triples,
                SINK& sink, Error& e) {
    std::string line;
    TermLine<REAL> t;
    long long pairwise_lines = 0;
    for (long long at = in.line(); in.read_line(line); at = in.line()) {
        if (!read_term_line(line, at, h, type_name, triples, no_triples, t, e)) return false;
        if (!t.shape) continue;
        const char* refusal;
        if (t.shape->letter == 'n') {
            refusal = sink.unary(t.id[0], t.values[0], t.values[1]);
        } else if (t.shape->letter == 'e') {
            ++pairwise_lines;
            refusal = sink.pairwise(t.id[0], t.id[1], static_cast<const REAL*>(t.values));
        } else {
            refusal = sink.triple(static_cast<const int*>(t.id), static_cast<const REAL*>(t.values));
        }
        if (refusal) return e.set(Fault::format, at, refusal);
    }
    if (in.read_error()) return e.set(Fault::unreadable, 0, std::strerror(in.read_error()));
    if (pairwise_lines != h.edges)
        return e.set(Fault::format, h.edges_line,
                     "edges=" + std::to_string(h.edges) + ", but the file has " + lines_text(pairwise_lines));
    return true;
}

}  // namespace text
}  // namespace qpbo
