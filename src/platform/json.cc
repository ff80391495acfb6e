/*
 * Turns JSON text into a tree of values and back to text, and words the errors met on the way.
 * parse() feeds the text to nlohmann's event parser, whose events reach Builder; it keeps a stack
 * of open containers and moves each finished value into its parent until the root is complete. The
 * iterator, parse() and Builder share a mark into the text and an end flag, from which Builder
 * works out where each value ended. Non-empty arrays of integers 0 to 255 are held as plain bytes
 * and become element values when items() asks for them. Writer goes the other way, and shares
 * append_escaped() with the error messages.
 */
#include "platform/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>

namespace platform::json {

// ---- Value ----

Value Value::from_bytes(std::vector<std::uint8_t> bytes) {
  Value v;
  // With no element positions, each element that items() builds later takes the array's own
  // position.
  v.data_.emplace<Packed>(Packed::Body{std::move(bytes), {}});
  return v;
}

Value Value::from_bytes(std::vector<std::uint8_t> bytes,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>> element_positions) {
  // Keeps at most one position per byte; a shorter list is fine, since items() falls back to the
  // array's position.
  if (element_positions.size() > bytes.size()) element_positions.resize(bytes.size());
  Value v;
  v.data_.emplace<Packed>(Packed::Body{std::move(bytes), std::move(element_positions)});
  return v;
}

Kind Value::kind() const {
  // The numbers are indices into the variant in the header, so its order and this switch must
  // change together. 2 and 3 are the signed and unsigned integers; 6 and 8 are the ordinary and
  // the packed array, which callers see as one kind.
  switch (data_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 2:
    case 3: return Kind::kInteger;
    case 4: return Kind::kFloat;
    case 5: return Kind::kString;
    case 6:
    case 8: return Kind::kArray;
    default: return Kind::kObject;
  }
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  // Non-negative integers are stored unsigned, so 5 is found here and not above.
  // 9223372036854775808, one past the signed maximum, gives nullopt.
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  // The signed alternative holds negative numbers only, so there is nothing to convert from it.
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (auto* d = std::get_if<double>(&data_)) return *d;
  // Integers beyond 2^53 in size may be rounded by this conversion.
  if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

// The pointer leads into this value and is good only while the value lives and is not assigned to;
// the same goes for as_object() and find().
const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }

const Object* Value::as_object() const { return std::get_if<ObjectBox>(&data_); }

std::span<const Value> Value::items() const {
  if (auto* a = std::get_if<Array>(&data_)) return *a;
  if (auto* p = std::get_if<Packed>(&data_)) {
    // The pointer is null until some reader has expanded the array. The elements are built aside
    // and published in one atomic step, so a concurrent reader sees either nothing or the complete
    // list.
    std::shared_ptr<const Array> expanded = p->expanded.load();
    if (!expanded) {
      auto built = std::make_shared<Array>();
      std::span<const std::uint8_t> bytes = p->bytes();
      std::span<const std::pair<std::uint32_t, std::uint32_t>> positions;
      // A moved-from packed value has no body; it then reads as an empty array.
      if (p->body) positions = p->body->positions;
      built->reserve(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        Value& element = built->emplace_back(bytes[i]);
        if (i < positions.size())
          element.set_position(positions[i].first, positions[i].second);
        else
          element.set_position(line_, column_);
      }
      // The exchange succeeds only if the pointer is still null. On failure it loads the winner's
      // list into `expanded`, and the list built here is dropped.
      std::shared_ptr<const Array> fresh = std::move(built);
      // Another reader may have built it first; everyone uses the one that was published.
      if (p->expanded.compare_exchange_strong(expanded, fresh)) expanded = std::move(fresh);
    }
    // The span outlives the local shared_ptr because the packed value holds the same list.
    // Assigning to the value releases that list and can leave the span dangling.
    return *expanded;
  }
  return {};
}

std::size_t Value::size() const {
  if (auto* a = std::get_if<Array>(&data_)) return a->size();
  // Counts the bytes without expanding them, so asking for the size of a huge list costs nothing.
  if (auto* p = std::get_if<Packed>(&data_)) return p->bytes().size();
  if (auto* o = std::get_if<ObjectBox>(&data_)) return o->size();
  return 0;
}

std::optional<std::span<const std::uint8_t>> Value::packed() const {
  if (auto* p = std::get_if<Packed>(&data_)) return p->bytes();
  return std::nullopt;
}

const Value* Value::find(std::string_view name) const {
  if (auto* o = std::get_if<ObjectBox>(&data_)) {
    // A linear search in document order, so a repeated name yields its first member.
    for (const Member& m : *o)
      if (m.name == name) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.as_bool() == b.as_bool();
    case Kind::kInteger:
      // as_i64() alone cannot settle this: 2^63 and 2^63 + 1 both give nullopt there, and as_u64()
      // tells them apart.
      return a.is_negative_integer() == b.is_negative_integer() && a.as_i64() == b.as_i64() &&
             a.as_u64() == b.as_u64();
    // Ordinary floating point comparison: NaN differs from itself, and 0.0 equals -0.0.
    case Kind::kFloat: return *a.as_double() == *b.as_double();
    case Kind::kString: return *a.as_string() == *b.as_string();
    case Kind::kObject: return *a.as_object() == *b.as_object();
    case Kind::kArray: {
      auto pa = a.packed();
      auto pb = b.packed();
      // Two packed arrays are compared byte by byte without building elements. If only one is
      // packed, both go through items(), so a packed [1,2] still equals an ordinary one.
      if (pa && pb) return std::equal(pa->begin(), pa->end(), pb->begin(), pb->end());
      auto ia = a.items();
      auto ib = b.items();
      return std::equal(ia.begin(), ia.end(), ib.begin(), ib.end());
    }
  }
  return false;
}

// ---- Errors ----

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

std::string format_double(double d) {
  std::string s = fmt::format("{}", d);
  // Without a point or exponent the text would read back as an integer: 3.0 formats as "3" and
  // becomes "3.0". "1e+20" already reads as a double, and infinities and NaN are left alone.
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The shortest text that reads back as `d`, written out without an exponent, as the messages show
// numbers: 1e20 is "100000000000000000000.0", 1e-7 is "0.0000001".
std::string plain_decimal(double d) {
  std::string s = format_double(d);
  std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const bool negative = s[0] == '-';
  std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  // strtol takes the sign as well, so both "+20" and "-07" work.
  const long exponent = std::strtol(s.c_str() + e + 1, nullptr, 10);
  std::string digits;
  // A mantissa without a point, such as the "1" of "1e-07", has its point after the last digit.
  long point = static_cast<long>(mantissa.size());
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.')
      point = static_cast<long>(i);
    else
      digits.push_back(mantissa[i]);
  }
  point += exponent;  // where the decimal point falls in `digits`
  std::string out = negative ? "-" : "";
  // For 1.5e-07 the digits are "15" and the point moves from 1 to -6, which gives "0.", six zeros
  // and "15": 0.00000015.
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= static_cast<long>(digits.size())) {
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

ReadError at(const Value& v, std::string message) {
  return ReadError{std::move(message), v.line(), v.column()};
}

}  // namespace

std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return *found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
      // The two integer accessors are split by sign: the signed one has a result for every
      // negative integer, and the unsigned one for every other, so neither dereference can hit an
      // empty optional.
      if (found.is_negative_integer()) return fmt::format("integer `{}`", *found.as_i64());
      return fmt::format("integer `{}`", *found.as_u64());
    case Kind::kFloat: return fmt::format("floating point `{}`", plain_decimal(*found.as_double()));
    case Kind::kString: {
      std::string out = "string ";
      // The text is quoted and escaped just as the writer would do it, so control characters in
      // the input do not reach the message raw.
      append_escaped(out, *found.as_string());
      return out;
    }
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& found, std::string_view wanted) {
  return at(found, fmt::format("invalid type: {}, expected {}", describe(found), wanted));
}

ReadError invalid_value(const Value& found, std::string_view wanted) {
  return at(found, fmt::format("invalid value: {}, expected {}", describe(found), wanted));
}

ReadError error_at(const Value& v, std::string message) { return at(v, std::move(message)); }

namespace detail {

ReadError duplicate_field(const Value& v, std::string_view name) {
  return at(v, fmt::format("duplicate field `{}`", name));
}

ReadError missing_field(const Value& v, std::string_view name) {
  return at(v, fmt::format("missing field `{}`", name));
}

ReadError invalid_length(const Value& v, std::size_t length, std::string_view record_name,
                         std::size_t fields) {
  return at(v, fmt::format("invalid length {}, expected struct {} with {} element{}", length,
                           record_name, fields, fields == 1 ? "" : "s"));
}

std::optional<std::uint64_t> canonical_u64(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot fit.
  if (s.empty() || s.size() > 20) return std::nullopt;
  // "0" itself passes; "00" and "012" do not, so each number has one accepted spelling.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap unnoticed. With 1844674407370955161
    // read so far, a next digit of 5 gives exactly the maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> canonical_i64(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  // Only one minus sign is taken off: "-" leaves an empty text and "--1" leaves "-1", both of
  // which canonical_u64() refuses.
  auto magnitude = canonical_u64(negative ? s.substr(1) : s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude == 0 || *magnitude > kMax + 1) return std::nullopt;  // "-0" is not how 0 is written
  // The magnitude may be 2^63, which has no positive signed form. Negating it while unsigned is
  // well defined and converts to the smallest int64.
  return static_cast<std::int64_t>(0 - *magnitude);
}

}  // namespace detail

// ---- Parsing ----

namespace {

// Walks the text and leaves the address of the furthest character read in `mark`, so the builder
// knows where the value it is handed ended.
struct MarkingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a variable outside the iterator, so whichever copy the parser advances, the builder
  // sees the progress.
  const char** mark = nullptr;
  // Null in the end iterator; only the reading one carries the flag.
  bool* reached_end = nullptr;

  reference operator*() const { return *p; }
  MarkingIterator& operator++() {
    ++p;
    *mark = p;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator old = *this;
    ++*this;
    return old;
  }
  // The lexer compares its position with the end before every read; equality means it looked
  // past the last character.
  friend bool operator==(const MarkingIterator& a, const MarkingIterator& b) {
    bool equal = a.p == b.p;
    if (equal && a.reached_end) *a.reached_end = true;
    if (equal && b.reached_end) *b.reached_end = true;
    return equal;
  }
};

// Receives nlohmann's events. Each returns true to go on or false to stop the parse, and the ones
// that fail on purpose record their reason in error_ first. It holds views and pointers into
// parse()'s variables and must not outlive them.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, const char** mark, const bool* reached_end)
      : text_(text), mark_(mark), reached_end_(reached_end) {}

  bool null() { return add(Value(), end()); }
  bool boolean(bool b) { return add(Value(b), end()); }
  bool number_integer(number_integer_t i) {
    // A zero can arrive signed, as from "-0"; it is packed or stored like any other 0. When
    // add_byte() declines, the number becomes a value of its own.
    if (i >= 0 && i <= 255 && add_byte(static_cast<std::uint8_t>(i), number_end())) return true;
    return add(Value(i), number_end());
  }
  bool number_unsigned(number_unsigned_t u) {
    if (u <= 255 && add_byte(static_cast<std::uint8_t>(u), number_end())) return true;
    return add(Value(u), number_end());
  }
  bool number_float(number_float_t d, const string_t&) { return add(Value(d), number_end()); }
  bool string(string_t& s) { return add(Value(std::move(s)), end()); }
  bool binary(binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open(false); }
  bool key(string_t& name) {
    // The name waits in the frame until its value is complete; add() then moves both into the
    // member list.
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The first error is kept, since later ones would only be consequences of it.
    if (!error_) error_ = syntax_error(position, ex.what());
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  Value& root() { return root_; }
  bool done() const { return done_; }
  std::size_t root_end() const { return root_end_; }

  // Line and column (1-based; the column counts bytes) of the character before `offset`, the last
  // one read; column 0 before the first character.
  std::pair<std::uint32_t, std::uint32_t> position_of(std::size_t offset) {
    if (offset == 0) return {1, 0};
    std::size_t last = offset - 1;
    // Calls come with growing offsets while parsing, so the scan resumes where it stopped and the
    // whole text is walked once. Going back means counting from the start again.
    if (last < scanned_) {  // only error paths go back
      line_ = 1;
      line_start_ = 0;
      scanned_ = 0;
    }
    for (; scanned_ < last && scanned_ < text_.size(); ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    auto clamp = [](std::size_t n) {
      // Saturates, so texts with huge lines or line counts do not wrap round to small numbers.
      return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    };
    return {clamp(line_), clamp(last + 1 - line_start_)};
  }

 private:
  // One open container. An array collects into `bytes` while it is packable and into `items` from
  // its first other element on, never into both at once; an object uses `members` and `key`.
  struct Frame {
    bool array = false;
    bool packable = true;
    Array items;
    Object members;
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byte_positions;  // the first ones only
    std::string key;
  };

  // How many elements of a byte list keep their own position. A reader that refuses such a list
  // refuses its first element or the list as a whole; only a record read from an array looks at
  // the elements one by one, and records have far fewer fields than this.
  static constexpr std::size_t kTrackedBytePositions = 32;

  std::size_t end() const { return static_cast<std::size_t>(*mark_ - text_.data()); }
  // The lexer reads one character past a number before it knows the number is over, unless the
  // text ended there.
  std::size_t number_end() const { return *reached_end_ ? end() : end() - 1; }

  bool add_byte(std::uint8_t b, std::size_t end_offset) {
    if (frames_.empty()) return false;
    Frame& top = frames_.back();
    // Objects, arrays that already hold another kind of element, and a number at the top level are
    // left to add().
    if (!top.array || !top.packable) return false;
    if (top.bytes.size() < kTrackedBytePositions) top.byte_positions.push_back(position_of(end_offset));
    top.bytes.push_back(b);
    return true;
  }

  // The single way into the tree for all values but packed bytes: it stamps the position, then
  // stores the value as root, as a member under the waiting key, or as an array element.
  bool add(Value v, std::size_t end_offset) {
    auto [line, column] = position_of(end_offset);
    v.set_position(line, column);
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      // trailing() starts looking here for anything left after the root.
      root_end_ = end_offset;
      return true;
    }
    Frame& top = frames_.back();
    if (!top.array) {
      top.members.push_back(Member{std::move(top.key), std::move(v)});
      return true;
    }
    if (top.packable) {
      // A non-byte element: the array is an ordinary one after all.
      top.packable = false;
      top.items.reserve(top.bytes.size() + 1);
      // The bytes come first to keep the order: [1,2,"a"] turns 1 and 2 into values before "a" is
      // appended. Bytes without a position of their own take that of the element that ended the
      // packing.
      for (std::size_t i = 0; i < top.bytes.size(); ++i) {
        Value& element = top.items.emplace_back(top.bytes[i]);
        if (i < top.byte_positions.size())
          element.set_position(top.byte_positions[i].first, top.byte_positions[i].second);
        else
          element.set_position(line, column);
      }
      top.bytes = {};
      top.byte_positions = {};
    }
    top.items.push_back(std::move(v));
    return true;
  }

  bool open(bool array) {
    // Checked before pushing: with kMaxDepth containers already open, the next one is refused.
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      auto [line, column] = position_of(end());
      error_ = ReadError{"recursion limit exceeded", line, column};
      return false;
    }
    Frame& f = frames_.emplace_back();
    f.array = array;
    return true;
  }

  bool close() {
    // The frame leaves the stack before add() runs, so the finished container lands in its parent,
    // or becomes the root if it was the outermost.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Value v;
    if (!f.array)
      v = Value(std::move(f.members));
    else if (f.packable && !f.bytes.empty())
      v = Value::from_bytes(std::move(f.bytes), std::move(f.byte_positions));
    else
      v = Value(std::move(f.items));
    return add(std::move(v), end());
  }

  public:
  // After a complete value: an error when anything but white space follows it. nlohmann takes a
  // NUL byte for the end of the text, so this is checked here too.
  std::optional<ReadError> trailing() {
    // Meaningful only once the root is complete, as root_end_ is 0 until then.
    std::size_t i = root_end_;
    while (i < text_.size() &&
           (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r'))
      ++i;
    if (i == text_.size()) return std::nullopt;
    // position_of() describes the character before its offset, so i + 1 names the offending
    // character itself.
    auto [line, column] = position_of(i + 1);
    return ReadError{"trailing characters", line, column};
  }

  private:
  ReadError syntax_error(std::size_t position, std::string_view what) {
    // In "1 x" the root is already complete when nlohmann objects to the x, so the error is worded
    // as trailing characters.
    if (done_) {
      if (auto e = trailing()) return std::move(*e);
    }
    auto [line, column] = position_of(std::min(position, text_.size()));
    // The cases are told apart by nlohmann's own wording. If the library changed its phrases, such
    // errors would fall through to the general "invalid JSON" message at the end.
    if (what.find("missing closing quote") != std::string_view::npos)
      return ReadError{"EOF while parsing a string", line, column};
    if (position > text_.size() || what.find("<end of input>") != std::string_view::npos ||
        what.find("unexpected end of input") != std::string_view::npos) {
      std::string message = "EOF while parsing a value";
      // The innermost open container decides the wording: "[{" ends inside an object, not a list.
      if (!frames_.empty()) {
        message = frames_.back().array ? "EOF while parsing a list" : "EOF while parsing an object";
      }
      return ReadError{std::move(message), line, column};
    }
    if (what.find("number overflow") != std::string_view::npos)
      return ReadError{"number out of range", line, column};
    // nlohmann's text: "[json.exception.parse_error.101] parse error at ...: syntax error while
    // parsing value - <detail>; last read: '<raw bytes>'". The raw bytes may be invalid UTF-8 and
    // are left out.
    std::string_view detail = what;
    if (auto dash = detail.find(" - "); dash != std::string_view::npos)
      detail.remove_prefix(dash + 3);
    if (auto last = detail.find("; last read"); last != std::string_view::npos)
      detail = detail.substr(0, last);
    std::string message = "invalid JSON: ";
    message.append(detail);
    return ReadError{std::move(message), line, column};
  }

  std::string_view text_;
  const char** mark_;
  const bool* reached_end_;
  std::vector<Frame> frames_;
  Value root_;
  bool done_ = false;
  std::size_t root_end_ = 0;
  std::optional<ReadError> error_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

std::expected<Value, ReadError> parse(std::string_view text) {
  // nlohmann skips a byte order mark; JSON text does not start with one.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF)
    return std::unexpected(ReadError{"expected value", 1, 1});
  // Starting at the first character makes the offset 0 before anything has been read.
  const char* mark = text.data();
  bool reached_end = false;
  Builder builder(text, &mark, &reached_end);
  try {
    MarkingIterator first{text.data(), &mark, &reached_end};
    MarkingIterator last{text.data() + text.size(), &mark, nullptr};
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    if (!ok || builder.error()) {
      if (builder.error()) return std::unexpected(std::move(*builder.error()));
      return std::unexpected(ReadError{"invalid JSON", 0, 0});
    }
    // Success from nlohmann is not enough, since it would stop at a NUL byte and ignore what
    // follows.
    if (auto e = builder.trailing()) return std::unexpected(std::move(*e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{"out of memory while parsing", 0, 0});
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{std::string("invalid JSON: ") + e.what(), 0, 0});
  }
  // root() returns a reference into the builder, so the tree has to be moved out explicitly to
  // avoid a deep copy.
  return std::move(builder.root());
}

// ---- Writing ----

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // A run of bytes that stand for themselves goes in at once: most texts are nothing else.
      std::size_t end = i + 1;
      while (end < s.size()) {
        const auto d = static_cast<unsigned char>(s[end]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++end;
      }
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked: the shortest form, no surrogates, nothing above U+10FFFF. A
    // sequence that breaks off becomes one U+FFFD for the bytes that began it (its maximal
    // subpart), as text is made lossy everywhere else.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    std::size_t good = 0;  // bytes of the sequence read so far that fit it
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would pass
    // U+10FFFF; they leave good at 0.
    if (len != 0 && c >= 0xC2 && c <= 0xF4) {
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      // The lead byte narrows the second byte only: after 0xE0 and 0xF0 low values would be
      // overlong, after 0xED high ones would be surrogates, and after 0xF4 high ones would exceed
      // U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      good = 1;
      while (good < len && i + good < s.size()) {
        auto b = static_cast<unsigned char>(s[i + good]);
        if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // For the bytes E2 82 41, two fit before 41 breaks the sequence, so one U+FFFD replaces them
      // and 41 is then read as "A". A byte that cannot start a sequence is skipped alone, which
      // also keeps the loop moving.
      i += good == 0 ? 1 : good;
    }
  }
  out.push_back('"');
}

// Runs before every value and key and places the comma and line break. A value right after its key
// needs neither, and outside any container there is nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  // Set from the first item on, so the next one gets a comma and close() knows the container is
  // not empty.
  has_items_.back() = true;
  if (style_ == Style::kPretty) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
}

void Writer::open(char c) {
  // Must come before the push: the separator belongs to the parent, and the new container has no
  // items yet.
  before_value();
  out_.push_back(c);
  has_items_.push_back(false);
}

void Writer::close(char c) {
  bool had_items = !has_items_.empty() && has_items_.back();
  // Popped before indenting, so the closing bracket lines up with the line that opened the
  // container. An empty one gets no line break and stays "[]" or "{}".
  if (!has_items_.empty()) has_items_.pop_back();
  if (had_items && style_ == Style::kPretty) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  out_.push_back(c);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  before_value();
  out_ += fmt::format_int(i).str();
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += fmt::format_int(u).str();
}

void Writer::floating(double d) {
  before_value();
  // JSON has no spelling for infinity or NaN. A finite whole number keeps its ".0", so it reads
  // back as a double.
  out_ += std::isfinite(d) ? format_double(d) : "null";
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }
void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }

void Writer::key(std::string_view name) {
  // Inside an object the comma goes before the key; the flag set below then stops the value from
  // adding another.
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::value(const Value& v) { value_at(v, 0); }

// Trees from the parser are at most kMaxDepth deep, so the recursion is bounded for them.
void Writer::value_at(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNull: null(); return;
    case Kind::kBool: boolean(*v.as_bool()); return;
    case Kind::kInteger:
      // Sign decides the accessor here too: numbers above the signed maximum exist only in the
      // unsigned form.
      if (v.is_negative_integer())
        integer(*v.as_i64());
      else
        unsigned_integer(*v.as_u64());
      return;
    case Kind::kFloat: floating(*v.as_double()); return;
    case Kind::kString: string(*v.as_string()); return;
    case Kind::kArray:
      begin_array();
      // Packed bytes are written as numbers straight from storage, so writing a long list does not
      // expand it.
      if (auto bytes = v.packed()) {
        for (std::uint8_t b : *bytes) unsigned_integer(b);
      } else {
        for (const Value& item : v.items()) value_at(item, depth + 1);
      }
      end_array();
      return;
    case Kind::kObject:
      begin_object();
      // Members go out in stored order, and a repeated name is written as often as it occurs.
      for (const Member& m : *v.as_object()) {
        key(m.name);
        value_at(m.value, depth + 1);
      }
      end_object();
      return;
  }
}

}  // namespace platform::json
