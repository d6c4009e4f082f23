#include "json/value.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"

namespace jsonio {

value::~value() {
  if (items.empty() && members.empty()) return;
  // Children move onto a work list before they die, so each destructor sees at most one level.
  std::vector<value> work;
  auto adopt = [&work](value& v) {
    for (auto& item : v.items) work.push_back(std::move(item));
    v.items.clear();
    for (auto& [name, member] : v.members) work.push_back(std::move(member));
    v.members.clear();
  };
  adopt(*this);
  while (!work.empty()) {
    value v = std::move(work.back());
    work.pop_back();
    adopt(v);
  }
}

namespace {

// The number's text as a double, correctly rounded; nullopt when it overflows.
std::optional<double> to_double(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc{}) return d;
  // Out of range: strtod tells overflow (infinity) from underflow (zero or a denormal).
  std::string copy(text);
  errno = 0;
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

class value_kind final : public binding {
 public:
  bool text(void* object, std::string&& s) const override {
    value& v = reset(object, value::kind::text);
    v.text = std::move(s);
    return true;
  }
  bool boolean(void* object, bool b) const override {
    reset(object, value::kind::boolean).flag = b;
    return true;
  }
  bool number(void* object, std::string_view text) const override {
    auto d = to_double(text);
    if (!d) return false;
    reset(object, value::kind::number).number = *d;
    return true;
  }
  void null(void* object) const override { reset(object, value::kind::null); }
  bool begin_object(void* object) const override {
    reset(object, value::kind::object);
    return true;
  }
  slot member(void* object, std::string_view name) const override {
    value& slot_value = static_cast<value*>(object)->members[utf8::sanitize(name)];
    slot_value = value{};  // a repeated name replaces the earlier value whole
    return {this, &slot_value};
  }
  bool begin_array(void* object) const override {
    reset(object, value::kind::list);
    return true;
  }
  slot element(void* object) const override {
    auto& items = static_cast<value*>(object)->items;
    items.emplace_back();
    return {this, &items.back()};
  }

 private:
  static value& reset(void* object, value::kind k) {
    value& v = *static_cast<value*>(object);
    v = value{};
    v.type = k;
    return v;
  }
};

}  // namespace

const binding& value_binding() {
  static const value_kind kind;
  return kind;
}

}  // namespace jsonio
