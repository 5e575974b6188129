/*
 * Fills a typed destination from a tree of Values, steered at run time by the TypeInfo tables that
 * the header's templates build. DecodeRoot starts one Walk per call; its Decode handles nulls and
 * depth, Dispatch unwraps pointers and picks a routine by kind, and lists, maps and records come
 * back to Decode for their parts. The path text handed down serves error messages alone. A list
 * stops at its first error and leaves the old list in place, while maps and records gather their
 * errors and keep what did decode. The factories at the end differ only in whether they rewrite
 * keys.
 */
#include "kernel/common/structure/decoder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "kernel/common/structure/scalar.h"

namespace zelk::structure {
namespace detail {

// Converting a double beyond the float range is undefined in C++, so such values become infinity
// first: 1e39 gives +infinity. NaN fails both comparisons and passes through the cast as NaN.
float NarrowReal(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

namespace {

// A real truncated toward zero as 64 bits; values beyond the 64-bit range saturate and NaN is 0
// (a plain conversion would be undefined there).
std::int64_t TruncSigned(double v) {
  // NaN compares false with both limits below, so without this test it would reach the cast.
  if (std::isnan(v)) return 0;
  // The limit is 2^63, which a double holds exactly; the largest int64 is one less and has no
  // exact double, hence >= against 2^63.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Works in three ranges: from 2^64 up it saturates, from 2^63 it casts directly because the signed
// route would saturate too early, and below that it goes through TruncSigned. So -1.5 becomes -1
// and then 18446744073709551615.
std::uint64_t TruncUnsigned(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (v >= 9223372036854775808.0) return static_cast<std::uint64_t>(v);
  return static_cast<std::uint64_t>(TruncSigned(v));  // a negative value wraps around
}

// Builds the type's name for messages by recursion: a map from string to a list of int32 reads
// "map[string][]int32". A record gives just its name, so a record that contains itself does not
// recurse without end.
std::string TypeName(const TypeInfo* t) {
  switch (t->kind) {
    case TypeKind::kBool:
      return "bool";
    case TypeKind::kInt:
      return fmt::format("int{}", t->bits);
    case TypeKind::kUint:
      return fmt::format("uint{}", t->bits);
    case TypeKind::kFloat:
      return fmt::format("float{}", t->bits);
    case TypeKind::kString:
      return "string";
    case TypeKind::kList:
      return "[]" + TypeName(t->elem());
    case TypeKind::kMap:
      return fmt::format("map[{}]{}", TypeName(t->key()), TypeName(t->elem()));
    case TypeKind::kPointer:
      return "*" + TypeName(t->elem());
    case TypeKind::kAny:
      return "any";
    case TypeKind::kRecord:
    case TypeKind::kText:
    case TypeKind::kUnsupported:
      return std::string(t->name);
  }
  return "unknown";
}

// Gives a map key as text for the path in error messages. List and map keys show only their kind,
// so different keys may read alike there.
std::string KeyText(const Value& key) {
  switch (key.Kind()) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return key.AsBool() ? "true" : "false";
    case ValueKind::kInt:
      return std::to_string(key.AsInt());
    case ValueKind::kUint:
      return std::to_string(key.AsUint());
    case ValueKind::kFloat32:
      return FormatReal(key.AsFloat(), 32);
    case ValueKind::kFloat64:
      return FormatReal(key.AsFloat(), 64);
    case ValueKind::kString:
      return key.AsString();
    case ValueKind::kList:
      return "list";
    case ValueKind::kMap:
      return "map";
  }
  return "";
}

std::string Join(const std::vector<Error>& errors, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += sep;
    out += errors[i].Message();
  }
  return out;
}

// The messages of one record or map level, joined by "," into one error.
Result<void> Collected(std::vector<Error> errors) {
  if (errors.empty()) return {};
  // Made in its own statement because the next one moves the vector away; as arguments of one
  // call, the two would have no fixed order.
  std::string text = Join(errors, ",");
  return Fail(Error::Wrap(std::move(text), std::move(errors)));
}

// A temporary value of a described type, freed on every way out.
class Temp {
 public:
  explicit Temp(const TypeInfo* t) : t_(t), p_(t->create()) {}
  ~Temp() { t_->destroy(p_); }
  // A copy would hold the same pointer and destroy the value twice.
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  void* get() const { return p_; }

 private:
  const TypeInfo* t_;
  void* p_;
};

// State of one decode: the settings, held by reference and so required to outlive the walk, and
// the current depth. The depth changes during the walk, so concurrent decodes each need their own
// Walk, which DecodeRoot gives them.
class Walk {
 public:
  explicit Walk(const DecoderSettings& s) : s_(s) {}

  Result<void> Decode(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    // A null source succeeds and leaves the destination alone: a preset default survives and an
    // empty pointer stays empty, since Dispatch has not run yet. Callers for which null is an
    // error must test for it before calling.
    if (src.IsNull()) return {};
    // Trees from the document readers are at most kMaxDepth deep; one built by hand for a
    // recursive record must not exhaust the stack either.
    if (depth_ > 2 * kMaxDepth) return Failf("'{}' is nested too deeply", name);
    ++depth_;
    auto r = Dispatch(name, src, dst, t);
    // Failures come back as a Result, so the count is restored on that way out too and sibling
    // values start from the same depth.
    --depth_;
    return r;
  }

 private:
  Result<void> Dispatch(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    // Handles pointers to pointers as well. ptr_emplace creates a target only when there is none,
    // so an existing one is updated in place; a newly created one stays even if decoding then
    // fails.
    while (t->kind == TypeKind::kPointer) {
      dst = t->ptr_emplace(dst);
      t = t->elem();
    }
    // Must come before the switch, which refuses kText, the kind given to types with a text
    // parser.
    if (t->unmarshal_text != nullptr) return DecodeTextUnmarshaller(name, src, dst, t);
    switch (t->kind) {
      case TypeKind::kBool:
        return DecodeBool(name, src, dst);
      case TypeKind::kInt:
        return DecodeInt(name, src, dst, t);
      case TypeKind::kUint:
        return DecodeUint(name, src, dst, t);
      case TypeKind::kFloat:
        return DecodeFloat(name, src, dst, t);
      case TypeKind::kString:
        return DecodeString(name, src, dst);
      case TypeKind::kList:
        return DecodeSlice(name, src, dst, t);
      case TypeKind::kMap:
        return DecodeMap(name, src, dst, t);
      case TypeKind::kRecord:
        return DecodeStruct(name, src, dst, t);
      case TypeKind::kAny:
        return SetInterface(src, dst);
      // Pointers were unwrapped above and text types handled before the switch, so what arrives
      // here in practice is an unsupported type such as a fixed-size array.
      case TypeKind::kPointer:
      case TypeKind::kText:
      case TypeKind::kUnsupported:
        break;
    }
    return Failf("type {} not support", TypeName(t));
  }

  // The root has an empty name, so its fields carry no leading dot: "" and "port" give "port",
  // while "smux" and "enabled" give "smux.enabled".
  static std::string FieldName(const std::string& parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
  }

  Error Unconvertible(const std::string& name, const std::string& type, const Value& src) {
    return Errorf("'{}' expected type '{}', got unconvertible type '{}'", name, type, src.KindName());
  }

  // Any-value slots share the source's lists and maps, which nobody changes afterwards.
  static Result<void> SetInterface(const Value& src, void* dst) {
    *static_cast<Value*>(dst) = src;
    return {};
  }

  // A scalar as text: texts as they are; numbers only when lenient; booleans never.
  Result<std::string> Text(const std::string& name, const Value& src, const std::string& type) {
    switch (src.Kind()) {
      case ValueKind::kString:
        return src.AsString();
      case ValueKind::kInt:
        // When not lenient, the break leads to the shared error below the switch.
        if (s_.Lenient) return std::to_string(src.AsInt());
        break;
      case ValueKind::kUint:
        if (s_.Lenient) return std::to_string(src.AsUint());
        break;
      case ValueKind::kFloat32:
        if (s_.Lenient) return FormatReal(src.AsFloat(), 32);
        break;
      case ValueKind::kFloat64:
        if (s_.Lenient) return FormatReal(src.AsFloat(), 64);
        break;
      default:
        break;
    }
    return Fail(Unconvertible(name, type, src));
  }

  // Gets the text through Text, so a lenient decoder also offers numbers to the type's own parser,
  // in printed form. A parser failure is reported with the path and type added.
  Result<void> DecodeTextUnmarshaller(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    auto text = Text(name, src, TypeName(t));
    if (!text) return Fail(text.error());
    if (auto r = t->unmarshal_text(dst, *text); !r) {
      return Failf("cannot parse '{}' as {}: {}", name, TypeName(t), r.error().Message());
    }
    return {};
  }

  // Integers count only when lenient, with any nonzero value as true. Reals and texts are refused
  // in both modes, so the text "true" is an error.
  Result<void> DecodeBool(const std::string& name, const Value& src, void* dst) {
    bool& out = *static_cast<bool*>(dst);
    switch (src.Kind()) {
      case ValueKind::kBool:
        out = src.AsBool();
        return {};
      case ValueKind::kInt:
        if (!s_.Lenient) break;
        out = src.AsInt() != 0;
        return {};
      case ValueKind::kUint:
        if (!s_.Lenient) break;
        out = src.AsUint() != 0;
        return {};
      default:
        break;
    }
    return Fail(Unconvertible(name, "bool", src));
  }

  // Integer sources are not range-checked: set_bits keeps the low-order bits, so 300 stored in an
  // int8 becomes 44. Text goes through ParseIntText with the destination width, and its failure is
  // reported as a parse error rather than as an unconvertible type.
  Result<void> DecodeInt(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    switch (src.Kind()) {
      case ValueKind::kInt:
        t->set_bits(dst, static_cast<std::uint64_t>(src.AsInt()));
        return {};
      case ValueKind::kUint:
        if (!s_.Lenient) break;
        t->set_bits(dst, src.AsUint());
        return {};
      case ValueKind::kFloat32:
      case ValueKind::kFloat64:
        if (!s_.Lenient) break;
        // Saturation happens at 64 bits, before the narrowing: 2.9 gives 2, but 1e30 becomes the
        // largest int64, whose low 32 bits read as -1 in an int32.
        t->set_bits(dst, static_cast<std::uint64_t>(TruncSigned(src.AsFloat())));
        return {};
      case ValueKind::kString: {
        if (!s_.Lenient) break;
        auto v = ParseIntText(src.AsString(), t->bits, true);
        if (!v) return Failf("cannot parse '{}' as int: {}", name, v.error().Message());
        t->set_bits(dst, *v);
        return {};
      }
      default:
        break;
    }
    return Fail(Unconvertible(name, TypeName(t), src));
  }

  // Mirrors DecodeInt with the signs exchanged: a signed source needs lenient mode, even when it
  // is not negative. A lenient -1 stored in a uint16 becomes 65535.
  Result<void> DecodeUint(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    switch (src.Kind()) {
      case ValueKind::kUint:
        t->set_bits(dst, src.AsUint());
        return {};
      case ValueKind::kInt:
        if (!s_.Lenient) break;
        t->set_bits(dst, static_cast<std::uint64_t>(src.AsInt()));
        return {};
      case ValueKind::kFloat32:
      case ValueKind::kFloat64:
        if (!s_.Lenient) break;
        t->set_bits(dst, TruncUnsigned(src.AsFloat()));
        return {};
      case ValueKind::kString: {
        if (!s_.Lenient) break;
        auto v = ParseIntText(src.AsString(), t->bits, false);
        if (!v) return Failf("cannot parse '{}' as int: {}", name, v.error().Message());
        t->set_bits(dst, *v);
        return {};
      }
      default:
        break;
    }
    return Fail(Unconvertible(name, TypeName(t), src));
  }

  // A float destination is narrowed by NarrowReal inside set_real, so too large a number ends as
  // infinity, not as an error. Integers beyond 2^53 may lose low digits on the way through double.
  Result<void> DecodeFloat(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    switch (src.Kind()) {
      case ValueKind::kInt:
        if (!s_.Lenient) break;
        t->set_real(dst, static_cast<double>(src.AsInt()));
        return {};
      case ValueKind::kUint:
        t->set_real(dst, static_cast<double>(src.AsUint()));
        return {};
      case ValueKind::kFloat32:
      case ValueKind::kFloat64:
        t->set_real(dst, src.AsFloat());
        return {};
      case ValueKind::kString: {
        if (!s_.Lenient) break;
        auto v = ParseRealText(src.AsString(), t->bits);
        if (!v) return Failf("cannot parse '{}' as int: {}", name, v.error().Message());
        t->set_real(dst, *v);
        return {};
      }
      default:
        break;
    }
    return Fail(Unconvertible(name, TypeName(t), src));
  }

  Result<void> DecodeString(const std::string& name, const Value& src, void* dst) {
    auto text = Text(name, src, "string");
    if (!text) return Fail(text.error());
    *static_cast<std::string*>(dst) = std::move(*text);
    return {};
  }

  // Builds the whole list in a temporary and moves it over the destination at the end. A failing
  // element therefore leaves the old list untouched, and success replaces it instead of appending:
  // a default of three items with a source of one ends with one.
  Result<void> DecodeSlice(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    const TypeInfo* elem = t->elem();
    // Only unsigned 8-bit elements take a base64 text. For other element types a text source falls
    // through to the "is not a slice" error.
    if (src.IsString() && elem->kind == TypeKind::kUint && elem->bits == 8 && elem->unmarshal_text == nullptr) {
      auto bytes = DecodeBase64(src.AsString());
      if (!bytes) {
        return Fail(Error::Wrap(fmt::format("try decode '{}' by base64 error: {}", name, bytes.error().Message()),
                                bytes.error()));
      }
      Temp out(t);
      t->list_resize(out.get(), bytes->size());
      for (std::size_t i = 0; i < bytes->size(); ++i) {
        elem->set_bits(t->list_at(out.get(), i), static_cast<unsigned char>((*bytes)[i]));
      }
      t->move_assign(dst, out.get());
      return {};
    }
    if (!src.IsList()) return Failf("'{}' is not a slice", name);

    const List& items = src.AsList();
    Temp out(t);
    // The elements exist as zero values from here on and the list is not resized again, so the
    // addresses from list_at stay valid while they are filled.
    t->list_resize(out.get(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string item_name = fmt::format("{}[{}]", name, i);
      // Tested here because Decode would accept a null silently. A skipped element keeps its zero
      // value, which for nested lists and maps means empty.
      if (items[i].IsNull()) {
        if (s_.Lenient || elem->kind == TypeKind::kMap || elem->kind == TypeKind::kList) continue;
        return Failf("'{}' can not be null", item_name);
      }
      if (auto r = Decode(item_name, items[i], t->list_at(out.get(), i), elem); !r) return r;
    }
    t->move_assign(dst, out.get());
    return {};
  }

  Result<void> DecodeMap(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    if (!src.IsMap()) return Failf("'{}' expected a map, got '{}'", name, src.KindName());
    return DecodeMapFromMap(name, src.AsMap(), dst, t);
  }

  // Inserts directly into the destination, so entries already there remain unless the source has
  // the same key. If two source keys convert to one typed key, the later entry stays. A bad entry
  // is recorded and skipped, and the others still go in.
  Result<void> DecodeMapFromMap(const std::string& name, const Map& src, void* dst, const TypeInfo* t) {
    const TypeInfo* key_type = t->key();
    const TypeInfo* value_type = t->elem();
    std::vector<Error> errors;
    for (const auto& [k, v] : src) {
      std::string entry_name = fmt::format("{}[{}]", name, KeyText(k));
      // Fresh temporaries per entry, because map_insert moves the contents out and a null key
      // leaves its temporary at the zero value.
      Temp key(key_type);
      if (auto r = Decode(entry_name, k, key.get(), key_type); !r) {
        errors.push_back(std::move(r.error()));
        continue;
      }
      // A null value is an error even when lenient, unlike a null list element.
      if (v.IsNull()) {
        errors.push_back(Errorf("filed {} invalid", entry_name));
        continue;
      }
      Temp value(value_type);
      if (auto r = Decode(entry_name, v, value.get(), value_type); !r) {
        errors.push_back(std::move(r.error()));
        continue;
      }
      t->map_insert(dst, key.get(), value.get());
    }
    return Collected(std::move(errors));
  }

  Result<void> DecodeStruct(const std::string& name, const Value& src, void* dst, const TypeInfo* t) {
    if (!src.IsMap()) return Failf("'{}' expected a map, got '{}'", name, src.KindName());
    return DecodeStructFromMap(name, src.AsMap(), dst, t);
  }

  // One field waiting to be filled: its table entry, its address inside the record or an embedded
  // one, and its key. The key is an owned string because it may be a type name built on the spot.
  struct Slot {
    const FieldInfo* field;
    void* val;
    std::string key;
  };

  // Runs in four steps whose order matters: flatten embedded records into one list of slots, match
  // and decode each slot, give the unmatched entries to the kRemain field, then report missing
  // keys. The third step relies on the marks set by the second. Fields that decoded keep their new
  // values even when the result is an error.
  Result<void> DecodeStructFromMap(const std::string& name, const Map& src, void* dst, const TypeInfo* t) {
    std::vector<Error> merge_errors;
    std::vector<Slot> fields;
    std::optional<Slot> remain;

    // Fields of embedded records come after all fields of the records ahead of them.
    std::deque<std::pair<const TypeInfo*, void*>> queue{{t, dst}};
    while (!queue.empty()) {
      // Taken breadth first: if a record embeds A and has x, and A embeds B and has a, and B has
      // b, the slots come out as x, a, b.
      auto [rec_type, rec] = queue.front();
      queue.pop_front();
      for (const FieldInfo& f : rec_type->fields) {
        void* val = f.locate(rec);
        const TypeInfo* ft = f.type();
        // A reference to a present record stands for that record.
        const TypeInfo* target_type = ft;
        void* target = val;
        // The kind must be tested first, since ptr_present is null for other kinds.
        if (ft->kind == TypeKind::kPointer && ft->ptr_present(val) && ft->elem()->kind == TypeKind::kRecord) {
          target_type = ft->elem();
          target = ft->ptr_get(val);
        }
        bool embedded = (f.flags & kEmbedded) != 0;
        // An empty pointer keeps its pointer type here. Marked embedded, it becomes an ordinary
        // field under its type name; marked kSquash, it is reported as unsupported.
        bool merge = (embedded && target_type->kind == TypeKind::kRecord) || (f.flags & kSquash) != 0;
        // An embedded member has no key of its own; its type name stands for its name.
        std::string key(f.key);
        if (key.empty() && embedded) {
          key = TypeName(ft->kind == TypeKind::kPointer ? ft->elem() : ft);
        }
        if (merge) {
          if (target_type->kind != TypeKind::kRecord) {
            merge_errors.push_back(Errorf("{}: unsupported type for squash: {}", key, TypeName(target_type)));
          } else {
            queue.emplace_back(target_type, target);
          }
          continue;
        }
        if ((f.flags & kRemain) != 0) {
          // There is one place for this, so a later kRemain field in queue order replaces an
          // earlier one.
          remain = Slot{&f, val, std::move(key)};
          continue;
        }
        fields.push_back(Slot{&f, val, std::move(key)});
      }
    }

    std::vector<bool> used(src.size(), false);
    std::vector<std::string> unset;
    std::vector<Error> errors = std::move(merge_errors);
    // Source text keys as the rewriter sees them, made once for the case-blind lookups.
    std::optional<std::vector<std::pair<std::size_t, std::string>>> folded_keys;

    for (const Slot& slot : fields) {
      std::string key = slot.key;
      bool optional = (slot.field->flags & kOmitEmpty) != 0;
      // An exact match wins over a case-blind one wherever they stand in the source. Entries
      // already used are not excluded, so two slots with the same key are both filled from one
      // entry.
      std::optional<std::size_t> found = src.IndexOf(std::string_view(key));
      if (!found) {
        // The rewritten key is also the one shown in messages: with the hyphen rewriter, a missing
        // "foo_bar" is reported as "foo-bar".
        if (s_.KeyRewriter != nullptr) key = s_.KeyRewriter(key);
        if (!folded_keys) {
          folded_keys.emplace();
          for (std::size_t i = 0; i < src.size(); ++i) {
            const Value& k = src[i].first;
            if (!k.IsString()) continue;
            folded_keys->emplace_back(i, s_.KeyRewriter != nullptr ? s_.KeyRewriter(k.AsString()) : k.AsString());
          }
        }
        // The first match in source order is taken. With the hyphen rewriter, "Skip_Cert" in the
        // source finds the field "skip-cert".
        for (const auto& [index, text] : *folded_keys) {
          if (EqualFold(text, key)) {
            found = index;
            break;
          }
        }
      }
      if (!found) {
        if (!optional) unset.push_back(key);
        continue;
      }
      // Marked before decoding, so an entry with a bad value is not also passed to the kRemain
      // field. A key whose value is null counts as present too.
      used[*found] = true;
      if (auto r = Decode(FieldName(name, key), src[*found].second, slot.val, slot.field->type()); !r) {
        errors.push_back(std::move(r.error()));
      }
    }

    if (remain) {
      Map rest;
      for (std::size_t i = 0; i < src.size(); ++i) {
        if (!used[i]) rest.Set(src[i].first, src[i].second);
      }
      // With nothing left over the field is not touched, so a pointer to a map stays empty. The
      // entries belong to this record's level, hence its own name as the path.
      if (!rest.empty()) {
        if (auto r = Decode(name, Value(std::move(rest)), remain->val, remain->field->type()); !r) {
          errors.push_back(std::move(r.error()));
        }
      }
    }

    if (!unset.empty()) {
      // Sorted so that the message does not depend on the order of the field table.
      std::sort(unset.begin(), unset.end());
      std::string keys;
      for (std::size_t i = 0; i < unset.size(); ++i) {
        if (i > 0) keys += ", ";
        keys += unset[i];
      }
      errors.push_back(Errorf("'{}' has unset fields: {}", name, keys));
    }
    return Collected(std::move(errors));
  }

  const DecoderSettings& s_;
  int depth_ = 0;
};

}  // namespace

// The empty name marks the root for FieldName. A null source is replaced before the walk because
// Decode would return success on it without looking at the fields.
Result<void> DecodeRoot(const DecoderSettings& settings, const Value& source, void* destination, const TypeInfo* type) {
  Walk walk(settings);
  // An absent map is an empty one, so that required fields are still reported.
  if (source.IsNull()) return walk.Decode("", Value(Map()), destination, type);
  return walk.Decode("", source, destination, type);
}

}  // namespace detail

// Applied to both the field key and the source keys during lookup, so it does not matter which
// side uses the underscore.
std::string HyphenKeyRewriter(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The way to a strict decoder, as the five factories below set Lenient to true.
Decoder NewDecoder(DecoderSettings settings) { return Decoder(std::move(settings)); }

// The braces fill DecoderSettings by position, Lenient and then KeyRewriter, so the order of its
// members matters here.
Decoder ProxyDecoder() { return Decoder({true, &HyphenKeyRewriter}); }
// Without a rewriter the second lookup still ignores case, but "_" and "-" remain different
// characters.
Decoder ObfsDecoder() { return Decoder({true, nullptr}); }
Decoder GroupDecoder() { return Decoder({true, nullptr}); }
Decoder ProviderDecoder() { return Decoder({true, nullptr}); }
Decoder InboundDecoder() { return Decoder({true, &HyphenKeyRewriter}); }

}  // namespace zelk::structure
