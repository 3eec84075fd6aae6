// How each C++ type is read by the strict reader and written by the
// writers: scalars, strings, optionals, vectors, string maps, JSON values,
// and every type declared with record.hpp (records, unions, enums of names).
// Reading works the same over text (TextSource) and over a JSON value
// (ContentSource); the expectation texts ("a string", "u32",
// "struct Header", ...) are the ones the failure messages name.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/content.hpp"
#include "core/json/read_error.hpp"
#include "core/json/record.hpp"
#include "core/json/text_source.hpp"
#include "core/json/writer.hpp"

namespace veltrane::json {

// Left undefined on purpose: a type without a specialisation below makes HasCodec false instead of
// compiling to something wrong. Each specialisation supplies static `read(src, out)` and `write(w,
// v)`; the second parameter leaves room for enable_if conditions.
template <class T, class = void>
struct Codec;

// The null pointer only carries the type, so that argument-dependent lookup finds a json_record
// declared in the namespace of T.
template <class T>
concept HasRecord = requires { json_record(static_cast<T*>(nullptr)); };
template <class T>
concept HasUnion = requires { json_union(static_cast<T*>(nullptr)); };
template <class T>
concept HasNames = requires { json_enum(static_cast<T*>(nullptr)); };

// Whether T has a codec (unit alternatives of unions need none).
template <class T>
concept HasCodec = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

namespace detail {

// The index travels as an integral_constant, so `f` can use it both as an array index and as a
// constant expression. The comma fold visits the fields strictly in declaration order.
template <class Tuple, class F, size_t... I>
void for_each_field_impl(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
template <class... Fs, class F>
void for_each_field(const std::tuple<Fs...>& t, F&& f) {
  for_each_field_impl(t, f, std::index_sequence_for<Fs...>{});
}

// Turns a run-time index into a compile-time one: with N = 3 and i = 2 the fold compares 0, 1 and
// 2 and calls `f` for the last alone. An index of N or more calls nothing. `f` is still compiled
// for each I, hence the `if constexpr` guards in the callers.
template <size_t N, class F>
void with_index(size_t i, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (f(std::integral_constant<size_t, I>{}), 0) : 0), ...);
  }(std::make_index_sequence<N>{});
}

// Named by width and sign, not by C++ type, so `long` and `long long` are both "i64" where both
// have 8 bytes.
template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Narrows only after the range check. For a u8, 200 is returned, 300 and -1 fail as an invalid
// value, and anything that is not an integer fails as an invalid type.
template <class T>
T int_from(const Unexpected& n, std::string_view expected) {
  if (n.kind == Unexpected::Kind::Unsigned) {
    if (n.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.unsigned_value);
  } else if (n.kind == Unexpected::Kind::Signed) {
    // The bounds are compared in 64 bits. For an unsigned T the sign is tested first, because -1
    // cast to uint64_t would become the largest u64 and pass the upper bound.
    if (std::is_signed_v<T> ? (n.signed_value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                               n.signed_value <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                            : (n.signed_value >= 0 &&
                               static_cast<uint64_t>(n.signed_value) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(n.signed_value);
  } else {
    throw ReadFailure(msg::invalid_type(n, expected));
  }
  throw ReadFailure(msg::invalid_value(n, expected));
}

// The position returned is used to index the variants or entries, so `names` must be in the same
// order as those. An unknown name throws, so no caller sees an index out of range.
inline size_t find_name(std::string_view found, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == found) return i;
  throw ReadFailure(msg::unknown_variant(found, names));
}

// Writes members either straight away (declaration order) or collected and
// sorted by key bytes.
class MemberSink {
 public:
  explicit MemberSink(Writer& w) : w_(w) {}
  // The sorted case renders the value into a writer of its own, because its place among the
  // members is known only once all have been given. `pending_` keeps a view of the key, not a
  // copy: the key's storage must last until `finish`.
  template <class F>
  void member(std::string_view key, F&& write_value) {
    if (!w_.sorted()) {
      w_.key(key);
      write_value(w_);
    } else {
      Writer sub(true);
      write_value(sub);
      pending_.emplace_back(key, sub.take());
    }
  }
  // Has to be called before the object is closed; when sorting, nothing reaches `w_` until then.
  void finish() {
    if (!w_.sorted()) return;
    // string_view compares char as unsigned bytes, so "Z" comes before "a" and non-ASCII keys
    // after both. Members with equal keys keep the order they were given in.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, text] : pending_) {
      w_.key(k);
      w_.raw(text);
    }
  }

 private:
  Writer& w_;
  std::vector<std::pair<std::string_view, std::string>> pending_;
};

// Built once per type at the first use and kept until the program ends, so references to it and to
// its fields can be held freely.
template <class T>
const auto& record_desc() {
  static const auto d = json_record(static_cast<T*>(nullptr));
  return d;
}

template <class T, class D>
struct RecordVisitor {
  T& out;
  const D& d;
  std::string_view expect;

  std::string_view expecting() const { return expect; }

  // Takes members in whatever order they come, skips unknown keys and refuses a repeated one, then
  // settles the fields that were absent. A failure part way leaves `out` with the fields read so
  // far.
  template <class M>
  void visit_map(M& map) {
    std::array<bool, D::size> seen{};
    std::string key;
    while (map.next_key(key)) {
      bool matched = false;
      for_each_field(d.fields, [&](auto I, const auto& f) {
        // for_each_field cannot stop early, so `matched` makes the remaining fields pass once one
        // has taken the key.
        if (matched || key != f.key) return;
        matched = true;
        // Checked before the value is read, so a repeated key does not overwrite the first value.
        if (seen[I]) throw ReadFailure(msg::duplicate_field(f.key));
        map.next_value(out.*(f.member));
        seen[I] = true;
      });
      // The value has to be consumed even when nobody wants it, or the next `next_key` would start
      // in the middle of this member.
      if (!matched) map.skip_value();
    }
    // An absent optional is emptied whatever its presence says. An absent Default field keeps what
    // `out` already held, so callers should pass a freshly made object; any other absent field
    // fails.
    for_each_field(d.fields, [&](auto I, const auto& f) {
      using M2 = typename std::decay_t<decltype(f)>::member_type;
      if (seen[I]) return;
      if constexpr (is_optional<M2>::value) {
        (out.*(f.member)).reset();
      } else {
        if (f.presence != Presence::Default) throw ReadFailure(msg::missing_field(f.key));
      }
    });
  }

  // The array form gives the fields by position. With three required fields and two elements, the
  // third fails with I = 2, the number of elements found. Unlike in visit_map, an optional gets no
  // exemption here: only Presence::Default lets an element be absent.
  template <class S>
  void visit_seq(S& seq) {
    for_each_field(d.fields, [&](auto I, const auto& f) {
      if (!seq.next_element(out.*(f.member))) {
        if (f.presence != Presence::Default) {
          throw ReadFailure(msg::invalid_length(I, msg::with_elements(expect, D::size)));
        }
      }
    });
  }
};

// Leaves opening and closing the object to the caller, because an internally tagged union puts its
// tag into the same object as these members.
template <class T>
void write_record_members(MemberSink& sink, const T& v) {
  for_each_field(record_desc<T>().fields, [&](auto, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::member_type;
    const M& m = v.*(f.member);
    if constexpr (is_optional<M>::value) {
      // An empty optional is left out only with skip_none; otherwise its codec writes null.
      if (f.skip_none && !m) return;
    }
    sink.member(f.key, [&](Writer& w) { Codec<M>::write(w, m); });
  });
}

// Sequence that consumes nothing: a unit kind given as an array must be empty.
struct EmptySeqVisitor {
  std::string_view expecting() const { return "unit"; }
  template <class S> void visit_seq(S&) {}
  template <class M> void visit_map(M&) {}
};

}  // namespace detail

// ---- scalars

template <>
struct Codec<bool> {
  template <class Src> static void read(Src& src, bool& out) { src.deserialize_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// bool has its own codec above; char is excluded, so it has none and cannot be mistaken for a
// small number.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static constexpr std::string_view expecting = detail::int_name<T>();
  template <class Src> static void read(Src& src, T& out) {
    src.template deserialize_number<T>([&](const Unexpected& n) { out = detail::int_from<T>(n, expecting); },
                                       expecting);
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";
  template <class Src> static void read(Src& src, T& out) {
    src.template deserialize_number<T>(
        [&](const Unexpected& n) {
          // Whole numbers are accepted for a floating-point type. A double holds integers exactly
          // up to 2^53; beyond that the cast rounds.
          switch (n.kind) {
            case Unexpected::Kind::Unsigned: out = static_cast<T>(n.unsigned_value); break;
            case Unexpected::Kind::Signed: out = static_cast<T>(n.signed_value); break;
            default: out = static_cast<T>(n.float_value); break;
          }
        },
        expecting);
  }
  static void write(Writer& w, T v) { w.f64(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  template <class Src> static void read(Src& src, std::string& out) {
    // The text is copied within the callback, so `out` does not depend on how long the source
    // keeps the view.
    src.deserialize_str([&](std::string_view s) { out.assign(s); }, "a string");
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::monostate> {
  template <class Src> static void read(Src& src, std::monostate&) { src.deserialize_unit(); }
  static void write(Writer& w, const std::monostate&) { w.null(); }
};

template <>
struct Codec<nlohmann::json> {
  template <class Src> static void read(Src& src, nlohmann::json& out) { src.deserialize_any_json(out); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <>
struct Codec<nlohmann::ordered_json> {
  template <class Src> static void read(Src& src, nlohmann::ordered_json& out) {
    nlohmann::json v;
    src.deserialize_any_json(v);
    // The value passes through nlohmann::json, whose objects are sorted maps, so {"b":1,"a":2} is
    // stored with "a" first and not in the order of the input.
    out = nlohmann::ordered_json::parse(v.dump());
  }
  static void write(Writer& w, const nlohmann::ordered_json& v) { w.value(v); }
};

// ---- containers

template <class T>
struct Codec<std::optional<T>> {
  template <class Src> static void read(Src& src, std::optional<T>& out) {
    if (src.deserialize_option()) {
      out.reset();
      return;
    }
    // Read into a separate value, so that a failure leaves `out` as it was. T must be
    // default-constructible.
    T v{};
    Codec<T>::read(src, v);
    out = std::move(v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  struct Visitor {
    std::vector<T, A>& out;
    std::string_view expecting() const { return "a sequence"; }
    template <class S> void visit_seq(S& seq) {
      T item{};
      while (seq.next_element(item)) {
        out.push_back(std::move(item));
        // A moved-from item has unspecified contents, and a record read keeps the old value of an
        // absent Default field; starting anew stops one element from leaking into the next.
        item = T{};
      }
    }
    template <class M> void visit_map(M&) {}
  };
  template <class Src> static void read(Src& src, std::vector<T, A>& out) {
    // Elements are appended, so those of an earlier read have to go first.
    out.clear();
    Visitor v{out};
    src.deserialize_seq(v);
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  struct Visitor {
    Map& out;
    std::string_view expecting() const { return "a map"; }
    template <class M> void visit_map(M& map) {
      std::string key;
      while (map.next_key(key)) {
        T v{};
        map.next_value(v);
        // The last of several equal keys wins: {"a":1,"a":2} gives 2. Records differ in this, as
        // they refuse a repeated key.
        out.insert_or_assign(key, std::move(v));
      }
    }
    template <class S> void visit_seq(S&) {}
  };
  template <class Src> static void read(Src& src, Map& out) {
    out.clear();
    Visitor v{out};
    src.deserialize_map(v);
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {  // std::map iterates in key byte order
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// ---- declared records

template <HasRecord T>
struct Codec<T> {
  static const auto& desc() { return detail::record_desc<T>(); }
  static const std::string& expecting() {
    static const std::string e = "struct " + std::string(desc().name);
    return e;
  }
  template <class Src> static void read(Src& src, T& out) { read_as(src, out, expecting()); }
  // With another expectation text ("struct variant E::V").
  template <class Src> static void read_as(Src& src, T& out, std::string_view expect) {
    detail::RecordVisitor<T, std::decay_t<decltype(desc())>> v{out, desc(), expect};
    src.deserialize_struct(v);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::MemberSink sink(w);
    detail::write_record_members(sink, v);
    sink.finish();
    w.end_object();
  }
};

// ---- declared unions

template <HasUnion E>
struct Codec<E> {
  // One index serves for `names`, `variants` and the alternatives of the std::variant, so a
  // declaration must list all of them in the same order.
  static const auto& desc() {
    static const auto d = json_union(static_cast<E*>(nullptr));
    return d;
  }
  using D = std::decay_t<decltype(desc())>;
  using Var = typename D::variant_type;
  static constexpr size_t N = D::size;

  static std::string struct_variant_expecting(size_t i) {
    return "struct variant " + std::string(desc().name) + "::" + std::string(desc().variants[i].name);
  }

  // Reads the variant's name first, which decides the alternative, and only then its payload,
  // directly from the source without buffering.
  struct ExternalVisitor {
    E& out;
    template <class A> void visit_enum(A& access) {
      size_t idx = 0;
      access.variant([&](std::string_view s) { idx = detail::find_name(s, desc().names); });
      detail::with_index<N>(idx, [&](auto I) {
        using Alt = std::variant_alternative_t<I, Var>;
        // The alternative is replaced before its payload is read: after a failure `out` holds the
        // new alternative, default-made or partly filled, and the former value is gone.
        auto& alt = (out.*(desc().storage)).template emplace<I>();
        // The kind is known only at run time while Alt is fixed at compile time, so each case is
        // compiled for each alternative; the guards keep out calls that Alt could not support.
        switch (desc().variants[I].kind) {
          case VariantKind::Unit: access.unit_variant(); break;
          case VariantKind::Newtype:
            if constexpr (HasCodec<Alt>) access.newtype_variant(alt);
            break;
          case VariantKind::Struct:
            if constexpr (HasRecord<Alt>) {
              const std::string expect = struct_variant_expecting(I);
              detail::RecordVisitor<Alt, std::decay_t<decltype(detail::record_desc<Alt>())>> v{
                  alt, detail::record_desc<Alt>(), expect};
              access.struct_variant(v);
            }
            break;
        }
      });
    }
  };

  // Buffers the whole value, because the tag may come after the members whose types it decides.
  // For a tag "type", {"x":1,"type":"A"} leaves `index` at A and only x in `content`, so the
  // alternative does not meet the tag as a field.
  struct TaggedVisitor {
    std::string expect;
    std::optional<size_t> index;
    Content content;
    std::string_view expecting() const { return expect; }
    template <class M> void visit_map(M& map) {
      content.kind = Content::Kind::Map;
      std::string key;
      while (map.next_key(key)) {
        if (key == desc().tag) {
          if (index) throw ReadFailure(msg::duplicate_field(desc().tag));
          map.next_value_identifier([&](std::string_view s) { index = detail::find_name(s, desc().names); },
                                    "variant identifier");
        } else {
          Content v;
          map.next_value_content(v);
          content.map.emplace_back(key, std::move(v));
        }
      }
      if (!index) throw ReadFailure(msg::missing_field(desc().tag));
    }
    // In the array form the first element is the variant's name and the rest are its fields by
    // position: ["A",1] leaves [1] in `content`.
    template <class S> void visit_seq(S& seq) {
      content.kind = Content::Kind::Seq;
      if (!seq.next_element_identifier([&](std::string_view s) { index = detail::find_name(s, desc().names); },
                                       "variant identifier")) {
        throw ReadFailure(msg::missing_field(desc().tag));
      }
      Content c;
      while (seq.next_element_content(c)) content.seq.push_back(std::move(c));
    }
  };

  // External unions are read in one pass. Internally tagged ones take two: TaggedVisitor collects
  // the content and finds the tag, then the chosen alternative is read from the collected content
  // by the same codecs.
  template <class Src> static void read(Src& src, E& out) {
    if (desc().tagging == Tagging::External) {
      ExternalVisitor v{out};
      src.deserialize_enum(v);
      return;
    }
    TaggedVisitor tv{"internally tagged enum " + std::string(desc().name), std::nullopt, {}};
    src.deserialize_compound(tv);
    // Reads out of `tv.content`, so `tv` has to stay alive and unchanged until the alternative is
    // complete.
    ContentSource cs(tv.content, false);
    detail::with_index<N>(*tv.index, [&](auto I) {
      using Alt = std::variant_alternative_t<I, Var>;
      auto& alt = (out.*(desc().storage)).template emplace<I>();
      switch (desc().variants[I].kind) {
        // Members left beside the tag of a unit variant are ignored in the map form; the array
        // form is still run through a visitor that takes no element.
        case VariantKind::Unit:
          if (tv.content.kind == Content::Kind::Seq) {
            detail::EmptySeqVisitor ev;
            cs.deserialize_seq(ev);
          }
          break;
        case VariantKind::Newtype:
          if constexpr (HasCodec<Alt>) Codec<Alt>::read(cs, alt);
          break;
        case VariantKind::Struct:
          // The temporary string lives until the end of this full expression, which covers the
          // whole read that views it.
          if constexpr (HasRecord<Alt>) Codec<Alt>::read_as(cs, alt, struct_variant_expecting(I));
          break;
      }
    });
  }

  // An external unit variant becomes "Name" and the others {"Name": payload}; an internally tagged
  // variant becomes one object holding the tag and the alternative's own members.
  static void write(Writer& w, const E& v) {
    const Var& var = v.*(desc().storage);
    detail::with_index<N>(var.index(), [&](auto I) {
      using Alt = std::variant_alternative_t<I, Var>;
      const Alt& alt = std::get<I>(var);
      const VariantDesc& vd = desc().variants[I];
      if (desc().tagging == Tagging::External) {
        if (vd.kind == VariantKind::Unit) {
          w.string(vd.name);
          return;
        }
        w.begin_object();
        w.key(vd.name);
        // An alternative without a codec still needs a value after its key, hence the null.
        if constexpr (HasCodec<Alt>) Codec<Alt>::write(w, alt);
        else w.null();
        w.end_object();
        return;
      }
      w.begin_object();
      detail::MemberSink sink(w);
      // The tag is given first, so it leads the object in declaration order; a sorting writer
      // places it among the members by its key.
      sink.member(desc().tag, [&](Writer& sub) { sub.string(vd.name); });
      if (vd.kind != VariantKind::Unit) {
        // Only a record has members to set beside the tag, so the payload is written through its
        // field list rather than its codec, which would open a second object.
        if constexpr (HasRecord<Alt>) detail::write_record_members(sink, alt);
      }
      sink.finish();
      w.end_object();
    });
  }
};

// ---- enums read and written as names

template <HasNames E>
struct Codec<E> {
  static const auto& desc() {
    static const auto d = json_enum(static_cast<E*>(nullptr));
    return d;
  }
  struct Visitor {
    E& out;
    template <class A> void visit_enum(A& access) {
      size_t idx = 0;
      access.variant([&](std::string_view s) { idx = detail::find_name(s, desc().names); });
      access.unit_variant();
      // `entries` must list its values in the order of `names`, since the index found in one is
      // used in the other.
      out = desc().entries[idx].first;
    }
  };
  template <class Src> static void read(Src& src, E& out) {
    Visitor v{out};
    src.deserialize_enum(v);
  }
  static std::string_view name_of(E v) {
    // When several names share a value, the first is the one written, though each of them can be
    // read. A value not listed gives an empty view.
    for (const auto& [e, n] : desc().entries)
      if (e == v) return n;
    return {};
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
};

// ---- {"Ok": T} or {"Err": E}

template <class T, class E>
struct OkOrErr {
  // The alternatives are reached by index and not by type, so T and E may be the same type. `ok`
  // and `err` throw std::bad_variant_access when the other one is held.
  std::variant<T, E> value;
  bool is_ok() const { return value.index() == 0; }
  const T& ok() const { return std::get<0>(value); }
  const E& err() const { return std::get<1>(value); }
};
template <class T, class E>
constexpr auto json_union(OkOrErr<T, E>*) {
  // The names follow the order of the variant's alternatives: "Ok" for index 0, "Err" for index 1.
  return external_union<OkOrErr<T, E>>("Result", &OkOrErr<T, E>::value, newtype_variant("Ok"),
                                        newtype_variant("Err"));
}

// ---- access definitions that need Codec

template <class T> void TextSource::MapAccess::next_value(T& out) {
  // `next_key` stops after the key, so the colon is consumed here, before the value.
  src_.parse_object_colon();
  Codec<T>::read(src_, out);
}
template <class T> bool TextSource::SeqAccess::next_element(T& out) {
  if (!has_next()) return false;
  Codec<T>::read(src_, out);
  return true;
}
template <class T> void TextSource::EnumAccess::newtype_variant(T& out) {
  // A variant given by its name alone has no payload to read, so it fails here instead of reading
  // whatever follows in the text.
  if (unit_form_) throw ReadFailure(msg::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "newtype variant"));
  Codec<T>::read(src_, out);
}
template <class T> void ContentSource::MapAccess::next_value(T& out) {
  // Advances to the next member, so it must be called exactly once for each key whose value is
  // wanted. The value mode is handed down so that nested values are read under the same rules.
  ContentSource inner(src_.content().map[pos_++].second, src_.value_mode());
  Codec<T>::read(inner, out);
}
template <class T> bool ContentSource::SeqAccess::next_element(T& out) {
  const auto& s = src_.content().seq;
  // Once the end is reached this keeps returning false, which visit_seq relies on when several
  // trailing Default fields are absent.
  if (pos_ >= s.size()) return false;
  ContentSource inner(s[pos_++], src_.value_mode());
  Codec<T>::read(inner, out);
  return true;
}
template <class T> void ContentSource::EnumAccess::newtype_variant(T& out) {
  // A null `value_` is the buffered counterpart of the name-only form, and must be refused before
  // it is dereferenced below.
  if (!value_) throw ReadFailure(msg::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "newtype variant"));
  ContentSource inner(*value_, src_.value_mode());
  Codec<T>::read(inner, out);
}

}  // namespace veltrane::json
