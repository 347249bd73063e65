/*
 * Turns a tree of JSON values into text by one recursive walk that appends to a single string. The
 * compact and the indented form run the same walk and differ only in the whitespace it adds. A
 * number that is not finite stops the walk, and the false travels up through the enclosing levels,
 * so the half-built text is dropped and the caller gets nothing. Strings and object keys share one
 * escaping routine.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

namespace nrv::json {

Value::Value(const std::vector<double>& list) {
  Array a;
  a.reserve(list.size());
  for (double d : list) a.emplace_back(d);
  v_ = std::make_shared<const Array>(std::move(a));
}

Value Value::unsignedInteger(uint64_t u) {
  Value v;
  // The signed form is preferred so that each integer has one representation: 5 is found by asInt,
  // 9223372036854775808 only by asLargeUnsigned.
  if (u <= static_cast<uint64_t>(INT64_MAX)) v.v_ = static_cast<int64_t>(u);
  else v.v_ = u;
  return v;
}

const Array* Value::asArray() const {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Object* Value::asObject() const {
  auto p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? p->get() : nullptr;
}

std::string formatDouble(double d) {
  char buf[64];
  // Without a format or precision, to_chars picks the shortest text that round-trips, at most 24
  // characters for a double, so it fits the buffer. It writes no terminating zero; r.ptr marks the
  // end.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and nothing is read past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only spell characters below 0x80 in two bytes.
  // They and a stray continuation byte end at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '/': out += "\\/"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      // Bytes that are not UTF-8 (a foreign error's text, a raw path) would
      // make the whole line unreadable; they become U+FFFD.
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after the bad byte survives: E2 82
      // followed by "A" gives two U+FFFD and then the A.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  bool write(const Value& v, int depth) {
    if (v.isNull()) {
      out += "null";
    } else if (auto b = v.asBool()) {
      out += *b ? "true" : "false";
    } else if (auto i = v.asInt()) {
      out += std::to_string(*i);
    } else if (auto u = v.asLargeUnsigned()) {
      out += std::to_string(*u);
    } else if (auto d = v.asDouble()) {
      if (!std::isfinite(*d)) return false;
      out += formatDouble(*d);
    } else if (auto s = v.asString()) {
      writeString(out, *s);
    } else if (auto a = v.asArray()) {
      out += '[';
      bool first = true;
      for (const Value& e : *a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!write(e, depth + 1)) return false;
      }
      // An empty array stays "[]" in the indented form too.
      if (!a->empty()) newline(depth);
      out += ']';
    } else if (auto o = v.asObject()) {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : *o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, key);
        out += pretty_ ? " : " : ":";
        if (!write(e, depth + 1)) return false;
      }
      if (!o->empty()) newline(depth);
      out += '}';
    }
    return true;
  }

  std::string out;

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  bool pretty_;
};

}  // namespace

std::optional<std::string> serialize(const Value& value) {
  Writer w(false);
  if (!w.write(value, 0)) return std::nullopt;
  // The move is spelled out because a member of a local object is not moved by a plain return.
  return std::move(w.out);
}

std::optional<std::string> serializePretty(const Value& value) {
  Writer w(true);
  if (!w.write(value, 0)) return std::nullopt;
  return std::move(w.out);
}

}  // namespace nrv::json
