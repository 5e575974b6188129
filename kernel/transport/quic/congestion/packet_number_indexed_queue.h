// Per-packet records indexed by packet number, in a ring of consecutive numbers: packets are
// added in increasing number order (gaps allowed), looked up and removed in O(1), and the
// front is dropped as packets become obsolete. What the bandwidth sampler keeps for each
// packet in flight.
#pragma once

#include <cstdint>

#include "kernel/common/deque/deque.h"
#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

template <class Entry>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(int64_t initial_slots = 256) { entries_.SetBaseCap(initial_slots); }

  // Adds the entry of packet n, which must be above every number already present; the
  // numbers skipped become absent slots. False (and no change) otherwise.
  bool Emplace(PacketNumber n, const Entry& entry) {
    if (n < 0) return false;
    if (IsEmpty()) {
      first_packet_ = n;
      entries_.PushBack(Slot{true, entry});
      ++number_of_present_entries_;
      return true;
    }
    if (n <= LastPacket()) return false;
    while (LastPacket() + 1 < n) entries_.PushBack(Slot{});
    entries_.PushBack(Slot{true, entry});
    ++number_of_present_entries_;
    return true;
  }

  // The entry of packet n, or nullptr. Valid until the queue changes.
  const Entry* GetEntry(PacketNumber n) const {
    const int64_t index = IndexOf(n);
    if (index < 0) return nullptr;
    const Slot& slot = entries_.At(index);
    return slot.present ? &slot.entry : nullptr;
  }

  // Hands the entry of packet n to visitor and removes it. False when there is none.
  template <class Visitor>
  bool Remove(PacketNumber n, Visitor&& visitor) {
    const int64_t index = IndexOf(n);
    if (index < 0 || !entries_.At(index).present) return false;
    visitor(entries_.At(index).entry);
    entries_.Set(index, Slot{});
    --number_of_present_entries_;
    if (n == first_packet_) DropLeadingAbsent();
    return true;
  }

  // Drops every packet below n.
  void RemoveUpTo(PacketNumber n) {
    while (entries_.Len() > 0 && first_packet_ != -1 && first_packet_ < n) {
      if (entries_.Front().present) --number_of_present_entries_;
      entries_.PopFront();
      ++first_packet_;
    }
    DropLeadingAbsent();
  }

  bool IsEmpty() const { return number_of_present_entries_ == 0; }
  int64_t NumberOfPresentEntries() const { return number_of_present_entries_; }
  int64_t EntrySlotsUsed() const { return entries_.Len(); }
  PacketNumber FirstPacket() const { return first_packet_; }
  PacketNumber LastPacket() const { return entries_.Len() == 0 ? -1 : first_packet_ + entries_.Len() - 1; }

 private:
  struct Slot {
    bool present = false;
    Entry entry{};
  };

  int64_t IndexOf(PacketNumber n) const {
    if (n < 0 || IsEmpty() || n < first_packet_) return -1;
    const int64_t index = n - first_packet_;
    return index < entries_.Len() ? index : -1;
  }

  void DropLeadingAbsent() {
    while (entries_.Len() > 0 && !entries_.Front().present) {
      entries_.PopFront();
      ++first_packet_;
    }
    if (entries_.Len() == 0) first_packet_ = -1;
  }

  deque::Deque<Slot> entries_;
  int64_t number_of_present_entries_ = 0;
  PacketNumber first_packet_ = -1;
};

}  // namespace zelk::quic::congestion
