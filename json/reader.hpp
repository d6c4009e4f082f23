// Incremental reader that binds the first JSON value of a body into plain C++ records.
//
// Records are described once, as a table of member names and fields (`record_schema`); the
// kinds of fields a schema can hold are texts, optional booleans, nested records and lists of
// any of these. The reader is fed the body piece by piece as it arrives, reads at most a given
// number of bytes, and stops as soon as the first value is complete: whatever follows it is
// never examined.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jsonio {

class binding;

// Where one JSON value goes: the binding that knows the C++ type, and the object of that type.
// Without a binding the value is skipped; its syntax is still checked.
struct slot {
  const binding* bind = nullptr;
  void* object = nullptr;
};

// How JSON values are stored into one C++ type. A hook returns false when the JSON kind does not
// fit the type, which makes the whole document malformed; by default every kind is refused and
// a null changes nothing.
class binding {
 public:
  virtual ~binding() = default;
  virtual bool text(void* object, std::string&& value) const;
  virtual bool boolean(void* object, bool value) const;
  // `text` is the number exactly as written in the document.
  virtual bool number(void* object, std::string_view text) const;
  virtual void null(void* object) const;
  virtual bool begin_object(void* object) const;
  // Where the value of the member `name` goes; called after `begin_object` accepted.
  virtual slot member(void* object, std::string_view name) const;
  virtual bool begin_array(void* object) const;
  // Where the next element goes; called after `begin_array` accepted.
  virtual slot element(void* object) const;
};

// One record field: its JSON member name (ASCII), the binding of its type, and how to find it
// inside a record.
struct field {
  std::string_view name;
  const binding& (*bind)();
  void* (*locate)(void* record);
};

// A record read from a JSON object. Member names match a field exactly, or else under simple
// case folding; members without a field are skipped; a repeated member overwrites, and a
// repeated object merges into the same record.
class record_schema final : public binding {
 public:
  record_schema(std::initializer_list<field> fields) : fields_(fields) {}
  bool begin_object(void* record) const override;
  slot member(void* record, std::string_view name) const override;

 private:
  std::vector<field> fields_;
};

// True when `name` (UTF-8, possibly invalid) equals the ASCII `field_name` under simple case
// folding: ASCII letters in either case, U+212A KELVIN SIGN for k and U+017F LONG S for s.
bool folded_equal(std::string_view name, std::string_view field_name);

// Texts: invalid UTF-8 is replaced by U+FFFD; null keeps the text.
const binding& text_binding();
// Optional booleans: null makes them absent.
const binding& optional_bool_binding();

template <class T>
const binding& binding_for();

// Lists: null empties them, an array replaces the whole list, a null element is a default one.
template <class E>
class list_binding final : public binding {
 public:
  void null(void* list) const override { as_list(list).clear(); }
  bool begin_array(void* list) const override {
    as_list(list).clear();
    return true;
  }
  slot element(void* list) const override {
    auto& items = as_list(list);
    items.emplace_back();
    return {&binding_for<E>(), &items.back()};
  }

 private:
  static std::vector<E>& as_list(void* list) { return *static_cast<std::vector<E>*>(list); }
};

namespace detail {
template <class T>
inline constexpr bool is_vector = false;
template <class E>
inline constexpr bool is_vector<std::vector<E>> = true;

template <class>
struct member_pointer;
template <class R, class M>
struct member_pointer<M R::*> {
  using record = R;
  using type = M;
};
}  // namespace detail

// The binding of a C++ type. A record type R is made readable by declaring, in R's namespace,
//   const jsonio::record_schema& json_schema(const R*);
template <class T>
const binding& binding_for() {
  if constexpr (std::is_same_v<T, std::string>) {
    return text_binding();
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return optional_bool_binding();
  } else if constexpr (detail::is_vector<T>) {
    static const list_binding<typename T::value_type> list;
    return list;
  } else {
    return json_schema(static_cast<const T*>(nullptr));
  }
}

// The field for the data member `Member`, read from the JSON member `name`:
//   jsonio::make_field<&deployment::ID>("id")
template <auto Member>
field make_field(std::string_view name) {
  using traits = detail::member_pointer<decltype(Member)>;
  return field{name, &binding_for<typename traits::type>, [](void* record) -> void* {
                 return &(static_cast<typename traits::record*>(record)->*Member);
               }};
}

enum class read_status { need_more, done, malformed };

// Reads the first JSON value of a body into `target` through `root`. Empty or whitespace-only
// bodies, a leading byte-order mark, syntax errors, nesting deeper than 10,000 levels, a kind
// that does not fit its field, and a value not complete within `limit` bytes are malformed.
class reader {
 public:
  reader(const binding& root, void* target, std::size_t limit);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Takes the next piece of the body. Bytes beyond the limit are ignored, and reaching the limit
  // counts as the end of the body. Once done or malformed, further pieces are not looked at.
  read_status feed(std::string_view piece);
  // The body has ended.
  read_status finish();
  read_status status() const noexcept;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A reader that owns the value it fills: `value()` is meaningful once the status is done.
template <class T>
class document_reader {
 public:
  explicit document_reader(std::size_t limit) : reader_(binding_for<T>(), &value_, limit) {}
  // The reader points into this object, so it stays where it was built.
  document_reader(const document_reader&) = delete;
  document_reader& operator=(const document_reader&) = delete;

  read_status feed(std::string_view piece) { return reader_.feed(piece); }
  read_status finish() { return reader_.finish(); }
  read_status status() const noexcept { return reader_.status(); }
  T& value() noexcept { return value_; }

 private:
  T value_{};
  reader reader_;
};

}  // namespace jsonio
