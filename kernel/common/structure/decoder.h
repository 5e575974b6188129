// The option decoder: fills a typed option record from one map of the configuration document.
//
// A record declares one field table, in declaration order:
//
//   struct ShadowSocksOption : outbound::BasicOption {
//     std::string name;
//     int port = 0;
//     bool udp = false;
//     std::map<std::string, structure::Value> plugin_opts;
//     static constexpr std::string_view kTypeName = "ShadowSocksOption";
//     static constexpr auto kFields = structure::Fields(
//         structure::Embed<outbound::BasicOption>(),      // its fields belong to this record
//         structure::Field("name", &ShadowSocksOption::name),
//         structure::Field("port", &ShadowSocksOption::port),
//         structure::Field("udp", &ShadowSocksOption::udp, structure::kOmitEmpty),
//         structure::Field("plugin-opts", &ShadowSocksOption::plugin_opts, structure::kOmitEmpty));
//   };
//
//   ShadowSocksOption opt;                       // defaults preset here survive missing keys
//   auto r = structure::ProxyDecoder().Decode(entry, &opt);
//
// Fields without kOmitEmpty are required. Member types: bool, every integer width (and enums by
// their underlying integer), float, double, std::string, std::vector, std::map-like containers,
// other records, std::optional / std::unique_ptr (absent until filled), structure::Value (takes
// the source as is), and any type that parses itself from a text through a member
// `Result<void> UnmarshalText(std::string_view)` or a free `Result<void> UnmarshalText(T&,
// std::string_view)` found by argument-dependent lookup (enumerations, addresses...).
//
// The templates below only build a small constant description of each type; the decoding walk
// itself is ordinary code in decoder.cpp.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::structure {

// Field options, the tag options of the configuration keys.
enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,  // optional: a missing key is not reported
  kSquash = 1u << 1,     // a record member whose fields count as fields of the enclosing record
  kRemain = 1u << 2,     // a map member that receives every entry no other field used
};

namespace detail {

inline constexpr unsigned kEmbedded = 1u << 8;

enum class TypeKind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kList,
  kMap,
  kRecord,
  kPointer,
  kAny,
  kText,
  kUnsupported,
};

struct TypeInfo;
using TypeRef = const TypeInfo* (*)();

struct FieldInfo {
  std::string_view key;
  unsigned flags;
  TypeRef type;
  void* (*locate)(void* record);
};

// What the decoder needs of one destination type; operations not meaningful for its kind are
// null.
struct TypeInfo {
  TypeKind kind = TypeKind::kUnsupported;
  std::uint8_t bits = 0;       // integers and reals
  std::string_view name = {};  // records, text-decoding and unsupported types
  TypeRef elem = nullptr;      // list element, map value, pointer target
  TypeRef key = nullptr;       // map key
  std::span<const FieldInfo> fields = {};
  void* (*create)() = nullptr;  // a new zero value
  void (*destroy)(void*) = nullptr;
  void (*move_assign)(void* dst, void* src) = nullptr;
  void (*set_bits)(void*, std::uint64_t) = nullptr;  // integers: keeps the low-order bits
  void (*set_real)(void*, double) = nullptr;
  void (*list_resize)(void*, std::size_t) = nullptr;
  void* (*list_at)(void*, std::size_t) = nullptr;
  void (*map_insert)(void* map, void* key, void* value) = nullptr;
  bool (*ptr_present)(const void*) = nullptr;
  void* (*ptr_get)(void*) = nullptr;
  void* (*ptr_emplace)(void*) = nullptr;
  Result<void> (*unmarshal_text)(void*, std::string_view) = nullptr;
};

template <class T>
const TypeInfo* TypeOf();

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T, bool = std::is_enum_v<T>>
struct Underlying {
  using type = T;
};
template <class T>
struct Underlying<T, true> {
  using type = std::underlying_type_t<T>;
};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&requires(T& m, typename T::key_type&& k, typename T::mapped_type&& v) {
  m.insert_or_assign(std::move(k), std::move(v));
};
template <class T>
concept RecordType = requires {
  T::kFields.items;
};
template <class T>
concept MemberText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept FreeText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::same_as<Result<void>>;
};

template <class T>
constexpr std::string_view NameOf(std::string_view fallback) {
  if constexpr (requires { std::string_view(T::kTypeName); }) {
    return T::kTypeName;
  } else if constexpr (requires(const T* p) { std::string_view(StructureTypeName(p)); }) {
    return StructureTypeName(static_cast<const T*>(nullptr));
  } else {
    return fallback;
  }
}

template <class T>
void* New() {
  return new T();
}
template <class T>
void Delete(void* p) {
  delete static_cast<T*>(p);
}
template <class T>
void MoveAssign(void* d, void* s) {
  *static_cast<T*>(d) = std::move(*static_cast<T*>(s));
}
template <class T>
void SetBits(void* p, std::uint64_t v) {
  if constexpr (std::is_enum_v<T>) {
    *static_cast<T*>(p) = static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
  } else {
    *static_cast<T*>(p) = static_cast<T>(v);  // modular, as wanted
  }
}
float NarrowReal(double v);
template <class T>
void SetReal(void* p, double v) {
  if constexpr (std::is_same_v<T, float>) {
    *static_cast<T*>(p) = NarrowReal(v);
  } else {
    *static_cast<T*>(p) = v;
  }
}
template <class T>
void ListResize(void* p, std::size_t n) {
  static_cast<T*>(p)->resize(n);
}
template <class T>
void* ListAt(void* p, std::size_t i) {
  return &(*static_cast<T*>(p))[i];
}
template <class T>
void MapInsert(void* m, void* k, void* v) {
  static_cast<T*>(m)->insert_or_assign(std::move(*static_cast<typename T::key_type*>(k)),
                                       std::move(*static_cast<typename T::mapped_type*>(v)));
}
template <class T>
bool PtrPresent(const void* p) {
  return static_cast<bool>(*static_cast<const T*>(p));
}
template <class T>
void* PtrGet(void* p) {
  return &**static_cast<T*>(p);
}
template <class T>
void* PtrEmplace(void* p) {
  T& ptr = *static_cast<T*>(p);
  if (!ptr) {
    if constexpr (IsOptional<T>::value) {
      ptr.emplace();
    } else {
      ptr = std::make_unique<typename T::element_type>();
    }
  }
  return &*ptr;
}
template <class T>
Result<void> Unmarshal(void* p, std::string_view s) {
  if constexpr (MemberText<T>) {
    return static_cast<T*>(p)->UnmarshalText(s);
  } else {
    return UnmarshalText(*static_cast<T*>(p), s);
  }
}

template <class T, std::size_t I>
void* Locate(void* record) {
  constexpr const auto& field = FieldAt<I>(T::kFields);
  using FieldType = std::remove_cvref_t<decltype(field)>;
  if constexpr (FieldType::kIsBase) {
    return static_cast<typename FieldType::member_type*>(static_cast<T*>(record));
  } else {
    return &(static_cast<T*>(record)->*field.member);
  }
}

template <class T, std::size_t I>
constexpr FieldInfo MakeField() {
  constexpr const auto& field = FieldAt<I>(T::kFields);
  using FieldType = std::remove_cvref_t<decltype(field)>;
  return FieldInfo{field.key, field.flags, &TypeOf<typename FieldType::member_type>, &Locate<T, I>};
}

template <class T>
struct RecordTable {
  static constexpr std::size_t kCount = decltype(T::kFields)::kSize;
  static constexpr std::array<FieldInfo, kCount> kFields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldInfo, kCount>{MakeField<T, I>()...};
  }
  (std::make_index_sequence<kCount>{});
};

template <class T>
constexpr TypeInfo MakeInfo() {
  TypeInfo i;
  i.create = &New<T>;
  i.destroy = &Delete<T>;
  i.move_assign = &MoveAssign<T>;
  if constexpr (MemberText<T> || FreeText<T>) {
    i.kind = TypeKind::kText;
    i.name = NameOf<T>("value");
    i.unmarshal_text = &Unmarshal<T>;
  } else if constexpr (std::is_same_v<T, bool>) {
    i.kind = TypeKind::kBool;
  } else if constexpr (std::is_same_v<T, Value>) {
    i.kind = TypeKind::kAny;
  } else if constexpr (std::is_same_v<T, std::string>) {
    i.kind = TypeKind::kString;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using U = typename Underlying<T>::type;
    i.kind = std::is_signed_v<U> ? TypeKind::kInt : TypeKind::kUint;
    i.bits = static_cast<std::uint8_t>(sizeof(U) * 8);
    i.set_bits = &SetBits<T>;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    i.kind = TypeKind::kFloat;
    i.bits = static_cast<std::uint8_t>(sizeof(T) * 8);
    i.set_real = &SetReal<T>;
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>,
                  "std::vector<bool> has no addressable elements; use std::vector<char>");
    i.kind = TypeKind::kList;
    i.elem = &TypeOf<typename T::value_type>;
    i.list_resize = &ListResize<T>;
    i.list_at = &ListAt<T>;
  } else if constexpr (MapLike<T>) {
    i.kind = TypeKind::kMap;
    i.key = &TypeOf<typename T::key_type>;
    i.elem = &TypeOf<typename T::mapped_type>;
    i.map_insert = &MapInsert<T>;
  } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value) {
    i.kind = TypeKind::kPointer;
    i.elem = &TypeOf<std::remove_cvref_t<decltype(*std::declval<T&>())>>;
    i.ptr_present = &PtrPresent<T>;
    i.ptr_get = &PtrGet<T>;
    i.ptr_emplace = &PtrEmplace<T>;
  } else if constexpr (IsStdArray<T>::value) {
    i.kind = TypeKind::kUnsupported;  // fixed-size arrays are refused when decoded
    i.name = "array";
  } else if constexpr (RecordType<T>) {
    i.kind = TypeKind::kRecord;
    i.name = NameOf<T>("struct");
    i.fields = std::span<const FieldInfo>(RecordTable<T>::kFields);
  } else {
    static_assert(RecordType<T>, "type cannot be decoded: give it a kFields table");
  }
  return i;
}

template <class T>
const TypeInfo* TypeOf() {
  static constexpr TypeInfo kInfo = MakeInfo<T>();
  return &kInfo;
}

}  // namespace detail

// One entry of a field table: the configuration key, the member and its options.
template <class C, class M>
struct FieldSpec {
  using member_type = M;
  static constexpr bool kIsBase = false;
  std::string_view key;
  M C::*member;
  unsigned flags;
};

// An embedded base class: its table's fields are fields of the deriving record.
template <class B>
struct BaseSpec {
  using member_type = B;
  static constexpr bool kIsBase = true;
  std::string_view key;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}

// An embedded record member (its fields are merged into the enclosing record).
template <class C, class M>
constexpr FieldSpec<C, M> Embed(M C::*member) {
  return {{}, member, detail::kEmbedded};
}

// An embedded base class (see BaseSpec).
template <class B>
constexpr BaseSpec<B> Embed() {
  static_assert(detail::RecordType<B>, "an embedded base needs its own kFields table");
  return {{}, detail::kEmbedded};
}

namespace detail {
// One field of a table, tagged by its position.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};

template <std::size_t I, class F>
constexpr const F& SlotAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}
}  // namespace detail

// The fields of one record. A plain aggregate, not a std::tuple: the tuple's constructor
// constraints grow with the square of the field count and cost seconds of instantiation in
// every file that sees a large table (the configuration's has dozens of fields).
template <class... F>
struct FieldTable {
  static constexpr std::size_t kSize = sizeof...(F);
  detail::FieldSlots<std::index_sequence_for<F...>, F...> items;
};

template <class... F>
constexpr FieldTable<F...> Fields(F... fields) {
  return {{{fields}...}};
}

// The field at position I of a table.
template <std::size_t I, class Table>
constexpr const auto& FieldAt(const Table& table) {
  return detail::SlotAt<I>(table.items);
}

// Calls fn with every field of a table, in order.
template <class Table, class Fn>
constexpr decltype(auto) ApplyFields(const Table& table, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return std::forward<Fn>(fn)(FieldAt<I>(table)...);
  }
  (std::make_index_sequence<Table::kSize>{});
}

// Rewrites a key before the case-blind second lookup; nullptr for none.
using KeyRewriterFunc = std::string (*)(std::string_view);

// The system's one key rewriter: every "_" read as "-".
std::string HyphenKeyRewriter(std::string_view key);

// A record has one field table, written for the one decoder family that fills it, so a decoder
// needs no tag name to pick the keys and options it reads.
struct DecoderSettings {
  bool Lenient = false;  // lenient conversion between scalar kinds
  KeyRewriterFunc KeyRewriter = nullptr;
};

namespace detail {
Result<void> DecodeRoot(const DecoderSettings& settings, const Value& source, void* destination, const TypeInfo* type);
}  // namespace detail

// Holds only its settings, so one decoder serves any number of decodes at once.
class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : settings_(std::move(settings)) {}

  const DecoderSettings& Settings() const { return settings_; }

  // Fills *destination from a map (null counts as an empty map). A null destination gives
  // "decode must recive a ptr struct".
  template <class T>
  Result<void> Decode(const Value& source, T* destination) const {
    if (destination == nullptr) return Fail(Error("decode must recive a ptr struct"));
    return detail::DecodeRoot(settings_, source, destination, detail::TypeOf<T>());
  }
  template <class T>
  Result<void> Decode(const Map& source, T* destination) const {
    return Decode(Value(source), destination);
  }

 private:
  DecoderSettings settings_;
};

Decoder NewDecoder(DecoderSettings settings);

// The decoders of the system, by the tag family they serve.
Decoder ProxyDecoder();     // outbounds and their "smux" map: lenient, "_" read as "-"
Decoder ObfsDecoder();      // plugin options of Shadowsocks and Snell outbounds: lenient
Decoder GroupDecoder();     // proxy groups: lenient
Decoder ProviderDecoder();  // proxy and rule providers: lenient
Decoder InboundDecoder();   // typed listeners: lenient, "_" read as "-"

}  // namespace zelk::structure
