// Strict JSON: a parser into a tree that keeps member order, a record reader that turns trees into
// plain structs with one set of rules everywhere (the program's own files, command arguments and the
// service's answers), and compact and pretty writers.
//
// Parsing (`parse`) accepts exactly one JSON value with only spaces, tabs, line feeds and carriage
// returns around it; it refuses invalid UTF-8, lone surrogate escapes and nesting deeper than
// `kMaxDepth`. Integers without fraction or exponent that fit a signed or unsigned 64-bit integer
// stay exact integers; every other number is a double. Repeated member names are kept, in order, so
// the record reader can refuse them. Every value remembers the line and column where it ended, so
// errors say where they were found. Arrays whose elements are all integers 0..255 are stored packed,
// one byte per element: a page may send tens of megabytes as such a list, and `Value::packed()` or
// the `std::vector<std::uint8_t>` reader takes them without a tree of small values.
//
// Records are declared once, next to the struct, by an ADL function `json_record(Tag<T>)`:
//
//   struct RemoteFolder {
//     std::int64_t id = 0;
//     std::optional<std::int64_t> parent_id;
//     std::string name;
//   };
//   constexpr auto json_record(platform::json::Tag<RemoteFolder>) {
//     namespace json = platform::json;
//     return json::record<RemoteFolder>("RemoteFolder",         // "struct RemoteFolder" in messages
//                                       json::required("id", &RemoteFolder::id),
//                                       json::object_only("parent_id", &RemoteFolder::parent_id),
//                                       json::required("name", &RemoteFolder::name));
//   }
//
//   auto folder = platform::json::read_text<RemoteFolder>(R"({"name":"Docs","id":4})");
//   if (!folder) report(folder.error().to_string());  // e.g. "missing field `id` at line 1 column 15"
//   std::string body = platform::json::to_text(*folder);  // {"id":4,"parent_id":null,"name":"Docs"}
//
// A record reads from a JSON object (members in any order, unknown members skipped whatever their
// value, a repeated field "duplicate field `x`", an absent required field "missing field `x`") or
// from an array of the field values in field order (trailing `defaulted` fields may be left off; a
// missing `required` or `object_only` element, or one element too many, is "invalid length N,
// expected struct Name with M elements"). Absent defaulted and object-only fields keep the value
// the struct's default constructor gives them, so defaults are the struct's member initialisers.
// Fields compose: std::string, bool, every integer type, double, std::optional<T> (null or absent),
// std::vector<T>, std::map<std::string, T>, std::map<integer, T> (member names must be canonical
// integers: "12" but not "012", "12.0" or " 12"), std::filesystem::path (a string), Value (any
// value, kept as it is), and other records. A new type plugs in by specialising `Codec<T>`.
//
// Type errors use the forms "invalid type: <found>, expected <wanted>" and "invalid value: <found>,
// expected <wanted>", for example "invalid type: floating point `1.5`, expected u32" or "invalid
// value: integer `-1`, expected u32". `ReadError::message` is the bare description (what command
// argument errors carry); `ReadError::to_string()` appends " at line L column C" when the value came
// from parsed text.
//
// Writing follows the record's field order; an empty optional is null. The pretty style indents by
// two spaces, writes empty containers as "[]" and "{}" and ends without a newline. Strings get the
// minimal escaping: quotation mark, backslash, \b \f \n \r \t, other characters below U+0020 as
// \u00xx with lower-case digits; everything else as its UTF-8 bytes (each maximal invalid UTF-8
// subpart of a string to be written becomes one U+FFFD, so the writer never produces text its own
// reader refuses).
//
// Everything here is plain values and pure functions: safe on any thread, no exceptions escape. A
// Value may be read from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

// Deep enough for every record of the program, shallow enough that no reader or writer recursion
// can exhaust the stack.
inline constexpr int kMaxDepth = 128;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order; a repeated name appears twice

enum class Kind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

class Value {
 public:
  // The constructors are defined below, where Member is complete.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  // An array of byte values stored one byte per element.
  static Value from_bytes(std::vector<std::uint8_t> bytes);
  // The same for a parsed list: `element_positions` holds (line, column) where the first elements
  // ended in the text, so that a reader's error about one of them says where it stands. Elements
  // past the end of `element_positions` take the array's own position.
  static Value from_bytes(std::vector<std::uint8_t> bytes,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>> element_positions);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  std::optional<bool> as_bool() const;
  // Integers only (never a double): the value when it fits the type.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  bool is_negative_integer() const { return std::holds_alternative<std::int64_t>(data_); }
  // Any number, integers converted.
  std::optional<double> as_double() const;
  const std::string* as_string() const;
  const Object* as_object() const;
  // The elements of an array (empty for anything else). A packed array is expanded on first use.
  std::span<const Value> items() const;
  std::size_t size() const;  // elements of an array, members of an object, else 0
  // Packed arrays only: the bytes; nullopt for any other value, including unpacked arrays.
  std::optional<std::span<const std::uint8_t>> packed() const;
  // First member with this name, or nullptr (also for non-objects).
  const Value* find(std::string_view name) const;

  // Where the value ended in the parsed text (1-based); 0 for values built in code.
  std::uint32_t line() const { return line_; }
  std::uint32_t column() const { return column_; }
  void set_position(std::uint32_t line, std::uint32_t column) {
    line_ = line;
    column_ = column;
  }

  // Deep equality; integers compare by value, an integer never equals a double, member order counts,
  // positions do not.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Byte lists keep one byte per element; `items()` builds the element values once, on demand, and
  // publishes them atomically so concurrent readers of one tree stay safe.
  struct Packed {
    // Never changed once made, so copies share it.
    struct Body {
      std::vector<std::uint8_t> bytes;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> positions;  // of the first elements
    };
    std::shared_ptr<const Body> body;  // null only after a move
    mutable std::atomic<std::shared_ptr<const Array>> expanded;

    explicit Packed(Body b) : body(std::make_shared<const Body>(std::move(b))) {}
    Packed(const Packed& other) : body(other.body) {}
    Packed(Packed&& other) noexcept : body(std::move(other.body)) {}
    Packed& operator=(const Packed& other) {
      body = other.body;
      expanded.store(nullptr);
      return *this;
    }
    Packed& operator=(Packed&& other) noexcept {
      body = std::move(other.body);
      expanded.store(nullptr);
      return *this;
    }
    std::span<const std::uint8_t> bytes() const {
      return body ? std::span<const std::uint8_t>(body->bytes) : std::span<const std::uint8_t>();
    }
  };
  using ObjectBox = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               ObjectBox, Packed>
      data_;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// A failure to parse or to read a value. `message` is the description alone; `to_string()` adds
// " at line L column C" when the position is known.
struct ReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string to_string() const;
};

// Parses one JSON value, see the top of this file.
std::expected<Value, ReadError> parse(std::string_view text);

// ---- Messages, for codecs and for callers that build their own errors ----

// How a value is named in messages: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe(const Value& found);
// "invalid type: <describe(found)>, expected <wanted>", at found's position.
ReadError invalid_type(const Value& found, std::string_view wanted);
// "invalid value: <describe(found)>, expected <wanted>", at found's position.
ReadError invalid_value(const Value& found, std::string_view wanted);
// Any message at a value's position.
ReadError error_at(const Value& at, std::string message);

// ---- Writing ----

enum class Style { kCompact, kPretty };

// Streams JSON text. Commas, colons and (pretty) line breaks are placed for the caller; the caller
// keeps begin/end calls balanced and calls `key` before each member's value.
class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void floating(double d);  // non-finite numbers are written as null
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view name);
  // Writes a parsed tree (or any Value).
  void value(const Value& v);

  template <class T>
  void write(const T& v);  // through Codec<T>
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void value_at(const Value& v, int depth);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string with the minimal escaping described at the top of this file.
void append_escaped(std::string& out, std::string_view s);

// ---- Records ----

template <class T>
struct Tag {};

enum class Presence {
  kRequired,    // must be there, in both forms
  kDefaulted,   // may be absent in both forms (only trailing ones in the array form)
  kObjectOnly,  // may be absent from an object; its array element must be there
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::kRequired};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::kDefaulted};
}
template <class T, class M>
constexpr Field<T, M> object_only(std::string_view name, M T::*member) {
  return {name, member, Presence::kObjectOnly};
}

template <class T, class... Fields>
struct Record {
  std::string_view name;  // "Tree" -> "struct Tree", "struct Tree with 7 elements"
  std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept HasRecord = requires { json_record(Tag<T>{}); };

// Reading and writing of one C++ type. Specialise for a type of your own:
//   template <> struct platform::json::Codec<Side> {
//     static std::expected<void, ReadError> read(const Value& v, Side& out);
//     static void write(const Side& v, Writer& w);
//   };
template <class T>
struct Codec;

// Reads a value as T.
template <class T>
std::expected<T, ReadError> read(const Value& v) {
  T out{};
  auto r = Codec<T>::read(v, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parses text and reads it as T.
template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read<T>(*v);
}

// Writes v as JSON text.
template <class T>
std::string to_text(const T& v, Style style = Style::kCompact) {
  Writer w(style);
  w.write(v);
  return w.take();
}

template <class T>
void Writer::write(const T& v) {
  Codec<T>::write(v, *this);
}

namespace detail {

using Status = std::expected<void, ReadError>;

ReadError duplicate_field(const Value& at, std::string_view name);
ReadError missing_field(const Value& at, std::string_view name);
ReadError invalid_length(const Value& at, std::size_t length, std::string_view record_name,
                         std::size_t fields);
// Parses a canonical decimal integer ("-3", "0", "12"; not "012", "-0", "+1", " 1", "1.0").
std::optional<std::int64_t> canonical_i64(std::string_view s);
std::optional<std::uint64_t> canonical_u64(std::string_view s);

template <class I>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
Status read_integer(const Value& v, I& out) {
  if (v.kind() != Kind::kInteger) return std::unexpected(invalid_type(v, integer_name<I>()));
  if (v.is_negative_integer()) {
    std::int64_t i = *v.as_i64();
    if constexpr (std::is_signed_v<I>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(i);
        return {};
      }
    }
  } else {
    std::uint64_t u = *v.as_u64();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return {};
    }
  }
  return std::unexpected(invalid_value(v, integer_name<I>()));
}

template <class Tuple, class Fn, std::size_t... I>
void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t), I), ...);
}

template <class T, class... Fields>
Status read_record(const Record<T, Fields...>& rec, const Value& v, T& out) {
  constexpr std::size_t n = sizeof...(Fields);
  auto indices = std::index_sequence_for<Fields...>{};
  std::optional<ReadError> err;
  if (const Object* obj = v.as_object()) {
    std::array<bool, n> seen{};
    for (const Member& m : *obj) {
      bool matched = false;
      for_each_field(
          rec.fields,
          [&](const auto& field, std::size_t i) {
            if (matched || field.name != m.name) return;
            matched = true;
            if (seen[i]) {
              err = duplicate_field(m.value, field.name);
              return;
            }
            seen[i] = true;
            using M = std::remove_cvref_t<decltype(out.*field.member)>;
            auto r = Codec<M>::read(m.value, out.*field.member);
            if (!r) err = std::move(r.error());
          },
          indices);
      if (err) return std::unexpected(std::move(*err));
    }
    for_each_field(
        rec.fields,
        [&](const auto& field, std::size_t i) {
          if (!err && !seen[i] && field.presence == Presence::kRequired)
            err = missing_field(v, field.name);
        },
        indices);
    if (err) return std::unexpected(std::move(*err));
    return {};
  }
  if (v.is_array()) {
    // Measured before the elements are looked at: a long packed list is not expanded for this.
    if (v.size() > n) return std::unexpected(invalid_length(v, v.size(), rec.name, n));
    std::span<const Value> items = v.items();
    for_each_field(
        rec.fields,
        [&](const auto& field, std::size_t i) {
          if (err) return;
          if (i < items.size()) {
            using M = std::remove_cvref_t<decltype(out.*field.member)>;
            auto r = Codec<M>::read(items[i], out.*field.member);
            if (!r) err = std::move(r.error());
          } else if (field.presence != Presence::kDefaulted) {
            err = invalid_length(v, i, rec.name, n);
          }
        },
        indices);
    if (err) return std::unexpected(std::move(*err));
    return {};
  }
  return std::unexpected(invalid_type(v, std::string("struct ").append(rec.name)));
}

template <class T, class... Fields>
void write_record(const Record<T, Fields...>& rec, const T& v, Writer& w) {
  w.begin_object();
  for_each_field(
      rec.fields, [&](const auto& field, std::size_t) { w.member(field.name, v.*field.member); },
      std::index_sequence_for<Fields...>{});
  w.end_object();
}

template <class K>
Status read_key(const Value& at, const std::string& name, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = name;
    return {};
  } else {
    static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "map keys: text or integers");
    if constexpr (std::is_signed_v<K>) {
      auto i = canonical_i64(name);
      if (i && *i >= std::numeric_limits<K>::min() && *i <= std::numeric_limits<K>::max()) {
        out = static_cast<K>(*i);
        return {};
      }
    } else {
      auto u = canonical_u64(name);
      if (u && *u <= std::numeric_limits<K>::max()) {
        out = static_cast<K>(*u);
        return {};
      }
    }
    ReadError e = invalid_value(Value(name), integer_name<K>());
    e.line = at.line();
    e.column = at.column();
    return std::unexpected(std::move(e));
  }
}

}  // namespace detail

// ---- Codecs of the built-in types ----

template <>
struct Codec<Value> {
  static detail::Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(const Value& v, Writer& w) { w.value(v); }
};

template <>
struct Codec<std::string> {
  static detail::Status read(const Value& v, std::string& out) {
    const std::string* s = v.as_string();
    if (!s) return std::unexpected(invalid_type(v, "a string"));
    out = *s;
    return {};
  }
  static void write(const std::string& v, Writer& w) { w.string(v); }
};

template <>
struct Codec<std::filesystem::path> {
  static detail::Status read(const Value& v, std::filesystem::path& out) {
    const std::string* s = v.as_string();
    if (!s) return std::unexpected(invalid_type(v, "path string"));
    out = std::filesystem::path(*s);
    return {};
  }
  static void write(const std::filesystem::path& v, Writer& w) { w.string(v.native()); }
};

template <>
struct Codec<bool> {
  static detail::Status read(const Value& v, bool& out) {
    auto b = v.as_bool();
    if (!b) return std::unexpected(invalid_type(v, "a boolean"));
    out = *b;
    return {};
  }
  static void write(const bool& v, Writer& w) { w.boolean(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static detail::Status read(const Value& v, I& out) { return detail::read_integer(v, out); }
  static void write(const I& v, Writer& w) {
    if constexpr (std::is_signed_v<I>)
      w.integer(v);
    else
      w.unsigned_integer(v);
  }
};

template <>
struct Codec<double> {
  static detail::Status read(const Value& v, double& out) {
    auto d = v.as_double();
    if (!d) return std::unexpected(invalid_type(v, "f64"));
    out = *d;
    return {};
  }
  static void write(const double& v, Writer& w) { w.floating(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static detail::Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto r = Codec<T>::read(v, inner);
    if (!r) return r;
    out = std::move(inner);
    return {};
  }
  static void write(const std::optional<T>& v, Writer& w) {
    if (v)
      w.write(*v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static detail::Status read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (auto bytes = v.packed()) {
        if constexpr (std::numeric_limits<T>::max() >= 255) {
          out.assign(bytes->begin(), bytes->end());
          return {};
        }
      }
    }
    std::span<const Value> items = v.items();
    out.reserve(items.size());
    for (const Value& item : items) {
      T element{};
      auto r = Codec<T>::read(item, element);
      if (!r) return r;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write(const std::vector<T>& v, Writer& w) {
    w.begin_array();
    for (const T& element : v) w.write(element);
    w.end_array();
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static detail::Status read(const Value& v, std::map<K, V>& out) {
    const Object* obj = v.as_object();
    if (!obj) return std::unexpected(invalid_type(v, "a map"));
    out.clear();
    for (const Member& m : *obj) {
      K key{};
      auto k = detail::read_key(m.value, m.name, key);
      if (!k) return k;
      V value{};
      auto r = Codec<V>::read(m.value, value);
      if (!r) return r;
      // Maps are plain JSON objects, not records: a repeated name keeps its last value.
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  }
  static void write(const std::map<K, V>& v, Writer& w) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      if constexpr (std::is_same_v<K, std::string>)
        w.key(key);
      else
        w.key(std::to_string(key));
      w.write(value);
    }
    w.end_object();
  }
};

template <class T>
  requires HasRecord<T>
struct Codec<T> {
  static detail::Status read(const Value& v, T& out) {
    return detail::read_record(json_record(Tag<T>{}), v, out);
  }
  static void write(const T& v, Writer& w) { detail::write_record(json_record(Tag<T>{}), v, w); }
};

}  // namespace platform::json
