// Small holders that any number of tasks read and replace without a lock: Bool, Int64,
// Int32Enum and TypedValue<T>. Holders live in place inside their owner and are neither copied
// nor moved; the zero holder is ready to use. JSON and YAML forms are in codec.h, so that the
// data path can hold these without pulling in the document libraries.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zelk::atomic {

// An atomic boolean kept in one 32-bit word (0 or 1); sequentially consistent.
class Bool {
 public:
  constexpr Bool() = default;
  constexpr explicit Bool(bool v) : v_(v ? 1 : 0) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old_value, bool new_value) {
    uint32_t expected = old_value ? 1 : 0;
    return v_.compare_exchange_strong(expected, new_value ? 1 : 0);
  }
  std::string String() const { return Load() ? "true" : "false"; }

 private:
  std::atomic<uint32_t> v_{0};
};

// An atomic signed 64-bit integer; sequentially consistent.
class Int64 {
 public:
  constexpr Int64() = default;
  constexpr explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old_value, int64_t new_value) { return v_.compare_exchange_strong(old_value, new_value); }
  // Returns the new value; wraps around like the machine's addition.
  int64_t Add(int64_t delta) {
    const auto d = static_cast<uint64_t>(delta);
    return static_cast<int64_t>(static_cast<uint64_t>(v_.fetch_add(delta)) + d);
  }
  // And and Or return the old value.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }
  std::string String() const;

 private:
  alignas(8) std::atomic<int64_t> v_{0};
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// An atomic holder of an enumeration whose underlying type is a signed 32-bit integer (the
// tunnel's status and mode).
template <class E>
requires std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int32_t>
class Int32Enum {
 public:
  constexpr Int32Enum() = default;
  constexpr explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.exchange(static_cast<int32_t>(v)); }
  E Swap(E v) { return static_cast<E>(v_.exchange(static_cast<int32_t>(v))); }

 private:
  std::atomic<int32_t> v_{0};
};

template <class E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

namespace typed_detail {
[[noreturn]] inline void PointerTooWide() {
  std::fputs("atomic: heap pointer does not fit 48 bits\n", stderr);
  std::abort();
}
}  // namespace typed_detail

// An atomically replaceable value of one type, replaced as a whole. Every store publishes a new
// immutable cell through one 64-bit word, so readers see the old value or the new one, never a
// mixture, and neither side takes a lock.
//
// Cells are shared between the word and the readers by split reference counting: the word's
// upper 16 bits count readers copying out of the published cell right now (a reader bumps them
// with one CAS and takes them back the same way). A writer that takes a cell out of the word
// moves those pending reads into the cell's own counter; a reader that finds its cell gone
// ends its read there instead. Whoever brings that counter to zero frees the cell. Empty
// (never stored) reads as T's zero value everywhere except LoadOk.
template <class T>
class TypedValue {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_constructible_v<T>);

 public:
  constexpr TypedValue() = default;
  // Publishes a cell holding v: LoadOk reports true even when v is the zero value.
  explicit TypedValue(T v) { word_.store(Pack(new Cell(std::move(v))), std::memory_order_release); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  ~TypedValue() { Retire(word_.load(std::memory_order_acquire), 0, 0); }

  T Load() const { return LoadOk().first; }

  std::pair<T, bool> LoadOk() const {
    Cell* c = Acquire();
    if (c == nullptr) return {T{}, false};
    Reader guard{this, c};
    return {c->value, true};
  }

  void Store(T v) {
    Cell* c = new Cell(std::move(v));
    Retire(word_.exchange(Pack(c), std::memory_order_acq_rel), 0, 0);
  }

  // Returns the value replaced (the zero value when nothing was stored).
  T Swap(T v) {
    Cell* c = new Cell(std::move(v));
    Cell* old = Retire(word_.exchange(Pack(c), std::memory_order_acq_rel), 0, 1);
    if (old == nullptr) return T{};
    struct Dropper {
      Cell* c;
      ~Dropper() { Adjust(c, -1); }
    } dropper{old};
    return old->value;
  }

  // Replaces the held value by new_value only if it equals old_value (an empty holder equals
  // the zero value). Retries only while the word changes under it.
  bool CompareAndSwap(const T& old_value, T new_value) {
    std::unique_ptr<Cell> fresh(new Cell(std::move(new_value)));
    const uint64_t fresh_word = Pack(fresh.get());
    for (;;) {
      uint64_t w = word_.load(std::memory_order_acquire);
      if (w == 0) {
        if (!(T{} == old_value)) return false;
        if (word_.compare_exchange_strong(w, fresh_word, std::memory_order_acq_rel, std::memory_order_acquire)) {
          fresh.release();
          return true;
        }
        continue;
      }
      Cell* c = Acquire();
      if (c == nullptr) continue;
      if (!(c->value == old_value)) {
        Release(c);
        return false;
      }
      // The count bits move with every reader; retry the same cell until it leaves the word.
      uint64_t expected = word_.load(std::memory_order_acquire);
      while (PtrOf(expected) == c) {
        if (word_.compare_exchange_weak(expected, fresh_word, std::memory_order_acq_rel, std::memory_order_acquire)) {
          fresh.release();
          Retire(expected, 1, 0);
          return true;
        }
      }
      Release(c);
    }
  }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    std::atomic<int64_t> refs{0};  // reads moved out of the word, less those ended
    const T value;
  };

  static constexpr int kCountShift = 48;
  static constexpr uint64_t kOne = uint64_t{1} << kCountShift;
  static constexpr uint64_t kPtrMask = kOne - 1;
  static constexpr uint64_t kMaxCount = 0xFFFF;

  static Cell* PtrOf(uint64_t w) { return reinterpret_cast<Cell*>(w & kPtrMask); }
  static uint64_t Pack(Cell* c) {
    const auto p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
    if ((p & ~kPtrMask) != 0) typed_detail::PointerTooWide();
    return p;
  }

  // Registers a pending read on the published cell, or returns nullptr when empty.
  Cell* Acquire() const {
    uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      if (w == 0) return nullptr;
      if ((w >> kCountShift) == kMaxCount) {  // 65535 reads in flight: wait for one to end
        std::this_thread::yield();
        w = word_.load(std::memory_order_acquire);
        continue;
      }
      if (word_.compare_exchange_weak(w, w + kOne, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return PtrOf(w);
      }
    }
  }

  // Ends a pending read: out of the word while the cell is still published, else out of the
  // cell's counter, where the writer that replaced it moves (or has moved) the read.
  void Release(Cell* c) const {
    uint64_t w = word_.load(std::memory_order_acquire);
    while (PtrOf(w) == c) {
      if (word_.compare_exchange_weak(w, w - kOne, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return;
      }
    }
    Adjust(c, -1);
  }

  // Ends the life of a word a writer took out: the reads pending in it move into the cell's
  // counter, less the shares the writer itself gives up (the word's own is implicit there).
  // `mine` is 1 when the writer had a pending read of its own in the word, and `keep` 1 when
  // it goes on using the cell (a later Adjust(c, -1) then ends that use).
  static Cell* Retire(uint64_t w, int64_t mine, int64_t keep) {
    Cell* c = PtrOf(w);
    if (c == nullptr) return nullptr;
    const auto pending = static_cast<int64_t>(w >> kCountShift);
    return Adjust(c, pending - mine + keep) ? nullptr : c;
  }

  // The cell's counter may go below zero for a while: readers that find their cell gone
  // drop their share before the writer has moved it in. Whoever brings it to zero frees it.
  // Returns true when the cell was freed.
  static bool Adjust(Cell* c, int64_t delta) {
    if (c->refs.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) {
      delete c;
      return true;
    }
    return false;
  }

  struct Reader {
    const TypedValue* holder;
    Cell* cell;
    ~Reader() { holder->Release(cell); }
  };

  mutable std::atomic<uint64_t> word_{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(void*) == 8, "TypedValue packs a read count into the upper pointer bits");

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace zelk::atomic

// The formatters and Int64::String are defined in typed.cpp, so that a unit holding these does
// not instantiate fmt's integer and string formatting.
template <>
struct fmt::formatter<zelk::atomic::Bool> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const zelk::atomic::Bool& b, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::atomic::Int64> : fmt::formatter<int64_t> {
  fmt::format_context::iterator format(const zelk::atomic::Int64& v, fmt::format_context& ctx) const;
};
