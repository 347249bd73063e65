// JSON values and the one serialiser every program's output lines go through.
//
// Output form: compact (no spaces), object keys sorted by their bytes at every
// level of nesting, "/" escaped as "\/", integers as integers, doubles as the
// shortest text that reads back to the same double (a whole double prints
// without ".0"). A NaN or an infinity anywhere makes serialisation fail, so the
// caller can drop the line instead of writing something that is not JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nrv::json {

class Value;
using Array = std::vector<Value>;
// std::map orders std::string keys bytewise (char_traits<char>::compare is
// memcmp), which for UTF-8 is the order of the characters' codes.
using Object = std::map<std::string, Value>;

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  // Integers above INT64_MAX (a parsed 2^64 - 1) stay exact; smaller ones are
  // plain integers.
  static Value unsignedInteger(uint64_t u);
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
  Value(const std::vector<double>& list);

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
  // Only integers above INT64_MAX are held this way.
  const uint64_t* asLargeUnsigned() const { return std::get_if<uint64_t>(&v_); }
  const double* asDouble() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const;
  const Object* asObject() const;

 private:
  // Containers sit behind shared pointers so that Value stays cheap to copy
  // and can hold itself; they are never mutated after construction.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>>
      v_;
};

// Compact serialisation; nothing when a number is not finite.
std::optional<std::string> serialize(const Value& value);

// Indented serialisation (two spaces, one member per line, sorted keys) for
// files people read; same escaping and number rules as serialize.
std::optional<std::string> serializePretty(const Value& value);

// The shortest decimal text that reads back as `d` ("12" for 12.0,
// "0.1", "1e+21"); `d` must be finite.
std::string formatDouble(double d);

}  // namespace nrv::json
