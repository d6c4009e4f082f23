#include "json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/utf8.hpp"

namespace jsonio {

bool binding::text(void*, std::string&&) const { return false; }
bool binding::boolean(void*, bool) const { return false; }
bool binding::number(void*, std::string_view) const { return false; }
void binding::null(void*) const {}
bool binding::begin_object(void*) const { return false; }
slot binding::member(void*, std::string_view) const { return {}; }
bool binding::begin_array(void*) const { return false; }
slot binding::element(void*) const { return {}; }

namespace {

class text_kind final : public binding {
 public:
  bool text(void* object, std::string&& value) const override {
    *static_cast<std::string*>(object) = std::move(value);
    return true;
  }
};

class optional_bool_kind final : public binding {
 public:
  bool boolean(void* object, bool value) const override {
    *static_cast<std::optional<bool>*>(object) = value;
    return true;
  }
  void null(void* object) const override { static_cast<std::optional<bool>*>(object)->reset(); }
};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const binding& text_binding() {
  static const text_kind kind;
  return kind;
}

const binding& optional_bool_binding() {
  static const optional_bool_kind kind;
  return kind;
}

bool folded_equal(std::string_view name, std::string_view field_name) {
  constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";  // U+212A folds to k
  constexpr std::string_view long_s = "\xC5\xBF";           // U+017F folds to s
  for (char want : field_name) {
    want = ascii_upper(want);
    std::size_t n = utf8::sequence_length(name);
    bool same = (n == 1 && ascii_upper(name[0]) == want) ||
                (want == 'K' && name.substr(0, n) == kelvin_sign) ||
                (want == 'S' && name.substr(0, n) == long_s);
    if (!same) return false;  // also every invalid byte, read as U+FFFD
    name.remove_prefix(n);
  }
  return name.empty();
}

bool record_schema::begin_object(void*) const { return true; }

slot record_schema::member(void* record, std::string_view name) const {
  auto found = std::find_if(fields_.begin(), fields_.end(),
                            [&](const field& f) { return f.name == name; });
  if (found == fields_.end()) {
    found = std::find_if(fields_.begin(), fields_.end(),
                         [&](const field& f) { return folded_equal(name, f.name); });
  }
  if (found == fields_.end()) return {};
  return {&found->bind(), found->locate(record)};
}

namespace {

constexpr std::size_t max_nesting = 10'000;
constexpr std::size_t deep_nesting = 64;
constexpr std::size_t gather_bytes = 4096;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<unsigned> hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

enum class answer { yes, no, unknown };

// Whether `s` starts with the escape of a low surrogate (\uDC00 to \uDFFF), as far as its bytes
// tell.
answer starts_with_low_surrogate(std::string_view s) {
  auto fits = [](std::size_t i, char c) {
    switch (i) {
      case 0: return c == '\\';
      case 1: return c == 'u';
      case 2: return c == 'd' || c == 'D';
      case 3: return (c >= 'c' && c <= 'f') || (c >= 'C' && c <= 'F');
      default: return is_hex(c);
    }
  };
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == s.size()) return answer::unknown;
    if (!fits(i, s[i])) return answer::no;
  }
  return answer::yes;
}

// The parser treats a surrogate escape that is not part of a pair as an error, while the
// documents we read must take it as U+FFFD. This filter rewrites each such escape as \ufffd in
// place (same length) before the parser sees it, holding back an escape whose fate depends on
// bytes that have not arrived yet.
class surrogate_filter {
 public:
  // Appends `piece` and returns the prefix that is ready to parse; `final` releases everything.
  std::string_view push(std::string_view piece, bool final) {
    pending_.append(piece);
    std::size_t i = scanned_;
    while (i < pending_.size()) {
      std::size_t n = step(i, final);
      if (n == 0) break;
      i += n;
    }
    scanned_ = i;
    ready_ = final ? pending_.size() : i;
    return std::string_view(pending_).substr(0, ready_);
  }

  // Forgets the prefix returned by the last push.
  void release() {
    pending_.erase(0, ready_);
    scanned_ -= ready_;
    ready_ = 0;
  }

 private:
  // Bytes decided at `i`, or 0 when more input is needed to decide.
  std::size_t step(std::size_t i, bool final) {
    char c = pending_[i];
    if (c == '"') {
      in_string_ = !in_string_;
      return 1;
    }
    if (!in_string_ || c != '\\') return 1;
    return escape(i, final);
  }

  std::size_t escape(std::size_t i, bool final) {
    std::string_view rest = std::string_view(pending_).substr(i);
    if (rest.size() < 6) {
      bool plain_escape = rest.size() >= 2 && rest[1] != 'u';
      return plain_escape ? 2 : final ? rest.size() : 0;
    }
    if (rest[1] != 'u') return 2;
    std::optional<unsigned> unit = hex4(rest.substr(2, 4));
    if (!unit) return 2;  // the parser reports the bad escape
    if (*unit < 0xD800 || *unit > 0xDFFF) return 6;
    if (*unit <= 0xDBFF) {
      answer low = starts_with_low_surrogate(rest.substr(6));
      if (low == answer::yes) return 12;
      if (low == answer::unknown && !final) return 0;
    }
    pending_.replace(i + 2, 4, "fffd");
    return 6;
  }

  std::string pending_;
  std::size_t scanned_ = 0;
  std::size_t ready_ = 0;
  bool in_string_ = false;
};

namespace json = boost::json;

struct open_container {
  slot at;
  bool is_array;
};

// Routes the parser's events to the bindings. Containers and scalars whose slot has no binding
// are skipped; any kind a binding refuses stops the parse.
class handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit handler(slot root) : root_(root) {}

  // Arrays and objects open at this point.
  std::size_t depth() const { return open_.size() + skipped_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return begin(true, ec); }
  bool on_object_begin(json::error_code& ec) { return begin(false, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return end(); }
  bool on_object_end(std::size_t, json::error_code&) { return end(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipped_) parts_.append(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_) return true;
    parts_.append(s);
    const slot& object = open_.back().at;
    next_member_ = object.bind->member(object.object, parts_);
    parts_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    gather(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    gather(s);
    slot at = end_scalar();
    if (!at.bind) return true;
    bool fits = at.bind->text(at.object, utf8::sanitize(parts_));
    parts_.clear();
    return fits || fail(ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    gather(s);
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool value, json::error_code& ec) {
    if (skipped_) return true;
    slot at = next_slot();
    return !at.bind || at.bind->boolean(at.object, value) || fail(ec);
  }
  bool on_null(json::error_code&) {
    if (skipped_) return true;
    slot at = next_slot();
    if (at.bind) at.bind->null(at.object);
    return true;
  }

 private:
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  slot next_slot() {
    if (open_.empty()) return root_;
    const open_container& top = open_.back();
    return top.is_array ? top.at.bind->element(top.at.object) : next_member_;
  }

  bool begin(bool is_array, json::error_code& ec) {
    if (skipped_) {
      ++skipped_;
      return true;
    }
    slot at = next_slot();
    if (!at.bind) {
      skipped_ = 1;
      return true;
    }
    bool fits = is_array ? at.bind->begin_array(at.object) : at.bind->begin_object(at.object);
    if (!fits) return fail(ec);
    open_.push_back({at, is_array});
    return true;
  }

  bool end() {
    if (skipped_) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  // Strings and numbers may arrive in parts; their slot is taken at the first part.
  void gather(std::string_view part) {
    if (skipped_) return;
    if (!in_scalar_) {
      scalar_ = next_slot();
      in_scalar_ = true;
    }
    if (scalar_.bind) parts_.append(part);
  }

  slot end_scalar() {
    in_scalar_ = false;
    return skipped_ ? slot{} : scalar_;
  }

  bool number(std::string_view last_part, json::error_code& ec) {
    gather(last_part);
    slot at = end_scalar();
    if (!at.bind) return true;
    bool fits = at.bind->number(at.object, parts_);
    parts_.clear();
    return fits || fail(ec);
  }

  slot root_;
  std::vector<open_container> open_;
  slot next_member_;
  std::size_t skipped_ = 0;  // depth inside a skipped container
  slot scalar_;
  bool in_scalar_ = false;
  std::string parts_;  // the key, string or number gathered so far
};

json::parse_options parse_options() {
  json::parse_options options;
  options.max_depth = max_nesting;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD when a text is stored
  return options;
}

}  // namespace

struct reader::impl {
  impl(slot root, std::size_t limit) : parser(parse_options(), root), limit(limit) {}

  read_status run(std::string_view piece, bool final) {
    std::string_view ready = filter.push(piece, final);
    // Resuming the parser costs time in proportion to how deeply it is nested, so deep documents
    // that trickle in are gathered into larger pieces first (the filter keeps the bytes).
    if (!final && parser.handler().depth() > deep_nesting && ready.size() < gather_bytes) return status = read_status::need_more;
    json::error_code ec;
    parser.write_some(!final, ready.data(), ready.size(), ec);
    filter.release();
    if (ec) return status = read_status::malformed;
    if (parser.done()) return status = read_status::done;
    return status = final ? read_status::malformed : read_status::need_more;
  }

  json::basic_parser<handler> parser;
  surrogate_filter filter;
  std::size_t limit;
  std::size_t received = 0;
  read_status status = read_status::need_more;
};

reader::reader(const binding& root, void* target, std::size_t limit)
    : impl_(std::make_unique<impl>(slot{&root, target}, limit)) {}

reader::~reader() = default;

read_status reader::feed(std::string_view piece) {
  impl& r = *impl_;
  if (r.status != read_status::need_more || piece.empty()) return r.status;
  std::size_t room = r.limit - r.received;
  bool reaches_limit = piece.size() >= room;
  piece = piece.substr(0, room);
  r.received += piece.size();
  return r.run(piece, reaches_limit);
}

read_status reader::finish() {
  if (impl_->status != read_status::need_more) return impl_->status;
  return impl_->run({}, true);
}

read_status reader::status() const noexcept { return impl_->status; }

}  // namespace jsonio
