// Any JSON value, held as read: for documents whose members are passed on rather than understood
// (a browser's request payload). Objects keep one value per member name, the later one winning,
// in the byte order of the names, so they are written back out sorted.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace jsonio {

struct value {
  enum class kind : unsigned char { null, boolean, number, text, list, object };

  kind type = kind::null;
  bool flag = false;
  double number = 0;  // correctly rounded from the document's text; -0 stays negative
  std::string text;   // valid UTF-8
  std::vector<value> items;
  std::map<std::string, value> members;  // names are valid UTF-8

  value() = default;
  // A value of one kind, for building a document to write: an empty list or object, or the
  // scalars below.
  explicit value(kind k) : type(k) {}
  static value of_number(double n) {
    value v(kind::number);
    v.number = n;
    return v;
  }
  static value of_text(std::string s) {
    value v(kind::text);
    v.text = std::move(s);
    return v;
  }
  static value of_flag(bool b) {
    value v(kind::boolean);
    v.flag = b;
    return v;
  }
  value(value&&) noexcept = default;
  value& operator=(value&&) noexcept = default;
  value(const value&) = default;
  value& operator=(const value&) = default;
  // Deeply nested documents are taken apart without recursion.
  ~value();

  bool is_object() const { return type == kind::object; }
};

// Visits `root` and everything inside it, depth first and without recursion, in document order
// (object members in name order): visitor.enter(v, name, first) for every value, with `name` the
// member name inside an object (else nullptr) and `first` false when it follows a sibling; then,
// for a list or object, its contents and visitor.leave(v).
template <class Visitor>
void walk(const value& root, Visitor&& visitor) {
  struct open_value {
    const value* v;
    std::size_t next_item;
    std::map<std::string, value>::const_iterator next_member;
  };
  auto is_container = [](const value& v) { return v.type == value::kind::list || v.type == value::kind::object; };
  std::vector<open_value> stack;
  visitor.enter(root, nullptr, true);
  if (is_container(root)) stack.push_back({&root, 0, root.members.begin()});
  while (!stack.empty()) {
    open_value& top = stack.back();
    const value* child = nullptr;
    const std::string* name = nullptr;
    bool first = false;
    if (top.v->type == value::kind::list) {
      if (top.next_item < top.v->items.size()) {
        first = top.next_item == 0;
        child = &top.v->items[top.next_item++];
      }
    } else if (top.next_member != top.v->members.end()) {
      first = top.next_member == top.v->members.begin();
      name = &top.next_member->first;
      child = &(top.next_member++)->second;
    }
    if (!child) {
      visitor.leave(*top.v);
      stack.pop_back();
      continue;
    }
    visitor.enter(*child, name, first);
    if (is_container(*child)) stack.push_back({child, 0, child->members.begin()});
  }
}

// Reading into a value: every kind fits. Numbers whose magnitude is beyond the largest double make
// the document malformed; those too small for one become zero. Invalid UTF-8 in texts and names
// becomes U+FFFD.
const binding& value_binding();

template <>
inline const binding& binding_for<value>() {
  return value_binding();
}

}  // namespace jsonio
