/*
 * Checks the ring-buffer deque: when its capacity doubles and halves, that order survives the wrap
 * at the buffer's end, that vacated slots let go of their items, and that misuse throws the
 * expected message. One helper fills a deque by pushes at the back and another reads it through
 * Iter, so table cases can compare plain string vectors. Tests build their own deques and share no
 * state. Within a test the order of calls matters, since many expectations rest on the capacity
 * and head position left by earlier steps.
 */
#include "kernel/common/deque/deque.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::deque {
namespace {

using Strings = std::vector<std::string>;

Deque<std::string> Of(const Strings& items) {
  Deque<std::string> d;
  for (const auto& s : items) d.PushBack(s);
  return d;
}

Strings Items(const Deque<std::string>& d) {
  Strings out;
  // Returning true keeps Iter going; false would cut the list short.
  d.Iter([&](const std::string& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

TEST(DequeTest, GrowsByDoublingFromEight) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  for (int i = 0; i < 10; ++i) {
    d.PushBack(i);
    // The buffer grows only when a push finds it full, so the ninth push (i = 8) is the first to
    // see 16.
    EXPECT_EQ(d.Cap(), i < 8 ? 8 : 16) << i;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d.At(i), i);
}

TEST(DequeTest, PushAndPopAtBothEndsAcrossTheWrap) {
  Deque<int> d;
  for (int i = 0; i < 6; ++i) d.PushBack(i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.PopFront(), i);
  for (int i = 6; i < 12; ++i) d.PushBack(i);  // wraps around the 8 slots
  // The ring is full here, with 4..11 in 8 slots and the head at slot 4. The push must first
  // unroll them into 16 slots, then step the head back from 0 to slot 15.
  d.PushFront(3);
  EXPECT_EQ(d.Len(), 9);
  EXPECT_EQ(d.Front(), 3);
  EXPECT_EQ(d.Back(), 11);
  EXPECT_EQ(d.PopBack(), 11);
  for (int i = 3; i < 11; ++i) EXPECT_EQ(d.PopFront(), i);
  EXPECT_EQ(d.Len(), 0);
}

TEST(DequeTest, ShrinksAtAQuarterUnlessBaseCapacity) {
  for (bool base : {false, true}) {
    SCOPED_TRACE(base);
    Deque<int> d;
    if (base) d.SetBaseCap(32);
    d.Grow(32);
    for (int i = 0; i < 9; ++i) d.PushBack(i);
    ASSERT_EQ(d.Cap(), 32);
    // Going from 9 to 8 items reaches exactly a quarter of 32, which halves the buffer unless the
    // base capacity is already 32.
    EXPECT_EQ(d.PopFront(), 0);
    EXPECT_EQ(d.Len(), 8);
    EXPECT_EQ(d.Cap(), base ? 32 : 16);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d.At(i), i + 1);
  }
}

TEST(DequeTest, SetBaseCapRoundsUpToAPowerOfTwo) {
  struct Case {
    int64_t n, base;
  };
  for (Case tc : {Case{0, 8}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{100, 128}}) {
    Deque<int> d;
    d.SetBaseCap(tc.n);
    // SetBaseCap allocates nothing; the base shows in Cap only once the first push creates the
    // buffer.
    d.PushBack(1);
    EXPECT_EQ(d.Cap(), tc.base) << tc.n;
  }
}

TEST(DequeTest, InsertAndRemove) {
  struct Case {
    Strings start;
    int64_t at;
    Strings want;
  };
  // Positions outside the deque clamp to an end. Among four items, position 1 is reached from the
  // front (2 * 1 < 4) and position 2 from the back, so both shifting directions are covered.
  const std::vector<Case> inserts = {
      {{"a", "b", "c", "d"}, -3, {"x", "a", "b", "c", "d"}},
      {{"a", "b", "c", "d"}, 9, {"a", "b", "c", "d", "x"}},
      {{"a", "b", "c", "d"}, 2, {"a", "b", "x", "c", "d"}},
      {{"a", "b", "c", "d"}, 1, {"a", "x", "b", "c", "d"}},
      {{"a", "b", "c", "d", "e"}, 3, {"a", "b", "c", "x", "d", "e"}},
      {{}, 0, {"x"}},
  };
  for (const auto& tc : inserts) {
    auto d = Of(tc.start);
    d.Insert(tc.at, "x");
    EXPECT_EQ(Items(d), tc.want) << tc.at;
  }
  // The same split as for inserting: positions 0 and 1 shift towards the front, 2 and 3 towards
  // the back.
  const std::vector<Case> removes = {
      {{"a", "b", "c", "d"}, 1, {"a", "c", "d"}},
      {{"a", "b", "c", "d"}, 2, {"a", "b", "d"}},
      {{"a", "b", "c", "d"}, 0, {"b", "c", "d"}},
      {{"a", "b", "c", "d"}, 3, {"a", "b", "c"}},
  };
  for (const auto& tc : removes) {
    auto d = Of(tc.start);
    EXPECT_EQ(d.Remove(tc.at), tc.start[tc.at]);
    EXPECT_EQ(Items(d), tc.want) << tc.at;
  }
}

TEST(DequeTest, Rotate) {
  struct Case {
    int64_t n;
    Strings want;
  };
  // Counts are taken modulo 3 and keep their sign: 4 acts as 1, and -5 as -2, which moves "c" and
  // then "b" to the front. A full turn of 3 changes nothing.
  for (const auto& tc : std::vector<Case>{{1, {"b", "c", "a"}},
                                          {-1, {"c", "a", "b"}},
                                          {4, {"b", "c", "a"}},
                                          {-5, {"b", "c", "a"}},
                                          {3, {"a", "b", "c"}},
                                          {0, {"a", "b", "c"}}}) {
    auto d = Of({"a", "b", "c"});
    d.Rotate(tc.n);
    EXPECT_EQ(Items(d), tc.want) << tc.n;
    d.PushBack("z");  // the ring stays sound after the move
    EXPECT_EQ(d.Back(), "z");
    EXPECT_EQ(d.Len(), 4);
  }
  // A full ring only moves its ends.
  Deque<int> full;
  for (int i = 0; i < 8; ++i) full.PushBack(i);
  // The head moves from 0 to (0 - 3) & 7 = 5 and no item is copied, so position i now holds (i +
  // 5) % 8.
  full.Rotate(-3);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(full.At(i), (i + 5) % 8);
  // Growing from a full ring whose head is not at slot 0 must still copy the items in logical
  // order.
  full.PushBack(99);
  EXPECT_EQ(full.Cap(), 16);
  EXPECT_EQ(full.At(0), 5);
  EXPECT_EQ(full.Back(), 99);
}

TEST(DequeTest, IndexAndRIndex) {
  Deque<int> empty;
  EXPECT_EQ(empty.Index([](int) { return true; }), -1);
  EXPECT_EQ(empty.RIndex([](int) { return true; }), -1);
  Deque<int> d;
  // The value 2 sits at positions 1 and 3, so the two search directions give different answers,
  // both counted from the front.
  for (int v : {1, 2, 3, 2, 1}) d.PushBack(v);
  EXPECT_EQ(d.Index([](int v) { return v == 2; }), 1);
  EXPECT_EQ(d.RIndex([](int v) { return v == 2; }), 3);
  EXPECT_EQ(d.Index([](int v) { return v == 9; }), -1);
}

TEST(DequeTest, CopyInSliceToExactCapacityThenGrow) {
  Deque<int> d;
  d.PushBack(0);  // capacity 8
  std::vector<int> items{1, 2, 3, 4, 5, 6, 7, 8};
  // Eight items fit the 8 slots exactly, so the buffer is reused and the tail wraps to 8 % 8 = 0.
  // The next push must see a full ring, not an empty one.
  d.CopyInSlice(items);
  EXPECT_EQ(d.Len(), 8);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(9);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.At(i), i + 1);

  d.CopyInSlice(std::vector<int>{7});  // smaller: cleared first
  EXPECT_EQ(d.Len(), 1);
  EXPECT_EQ(d.Front(), 7);
  Deque<int> fresh;
  fresh.CopyInSlice(std::vector<int>{});  // no buffer, nothing to copy
  EXPECT_EQ(fresh.Len(), 0);
  // With no buffer yet, capacity starts at 8 and doubles until 20 items fit: 8, 16, 32.
  fresh.CopyInSlice(std::vector<int>(20, 1));
  EXPECT_EQ(fresh.Cap(), 32);
}

TEST(DequeTest, CopiesOut) {
  Deque<int> d;
  for (int i = 0; i < 12; ++i) d.PushBack(i);
  for (int i = 0; i < 6; ++i) d.PopFront();
  for (int i = 12; i < 16; ++i) d.PushBack(i);  // wrapped: 6..15
  std::vector<int> small(3);
  EXPECT_EQ(d.CopyOutSlice(small), 3);
  EXPECT_EQ(small, (std::vector<int>{6, 7, 8}));
  std::vector<int> big(20, -1);
  // Only the ten items present are written; the rest of the target keeps its -1.
  EXPECT_EQ(d.CopyOutSlice(big), 10);
  EXPECT_EQ(big[9], 15);
  EXPECT_EQ(big[10], -1);
  EXPECT_EQ(d.AppendToSlice({100}), (std::vector<int>{100, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  Deque<int> other;
  other.PushBack(42);
  EXPECT_EQ(other.Copy(d), 10);
  EXPECT_EQ(other.AppendToSlice({}), d.AppendToSlice({}));
  EXPECT_EQ(d.Copy(d), 10);  // copying into itself keeps the items
  EXPECT_EQ(d.Len(), 10);
  Deque<int> none;
  EXPECT_EQ(other.Copy(none), 0);
  EXPECT_EQ(other.Len(), 0);
}

TEST(DequeTest, IteratorsStopWhenAsked) {
  auto d = Of({"a", "b", "c"});
  Strings back;
  d.RIter([&](const std::string& s) {
    back.push_back(s);
    // The item that gets the answer false has already been handed over, so "b" is in the list and
    // "a" is not.
    return s != "b";
  });
  EXPECT_EQ(back, (Strings{"c", "b"}));

  Deque<int> big;
  big.Grow(64);
  for (int i = 0; i < 3; ++i) big.PushBack(i);
  ASSERT_EQ(big.Cap(), 64);
  std::vector<int> popped;
  // Stopping does not put the item back: 0 is gone and two remain. The single shrink at the end
  // goes straight from 64 to 8, the smallest size used while items remain.
  big.IterPopFront([&](int v) {
    popped.push_back(v);
    return false;
  });
  EXPECT_EQ(popped, std::vector<int>{0});
  EXPECT_EQ(big.Len(), 2);
  EXPECT_EQ(big.Cap(), 8);
  EXPECT_EQ(big.Front(), 1);

  big.IterPopBack([&](int v) {
    popped.push_back(v);
    return true;
  });
  EXPECT_EQ(popped, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(big.Len(), 0);
  // Draining a deque without a base capacity frees its buffer, so this push has to allocate again.
  big.PushBack(5);
  EXPECT_EQ(big.Front(), 5);
}

TEST(DequeTest, VacatedSlotsHoldNothing) {
  auto item = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  d.PushBack(item);
  d.PushBack(std::make_shared<int>(2));
  // The rotation moves the shared item from the front slot to the back one. Had the old slot kept
  // a copy, the count after PopBack would be 2.
  d.Rotate(1);
  d.PopBack();
  EXPECT_EQ(item.use_count(), 1);  // only the test holds it now
  d.PushFront(item);
  d.Clear();
  EXPECT_EQ(item.use_count(), 1);
}

TEST(DequeTest, PreconditionsThrowWithTheirMessages) {
  Deque<int> d;
  // Index errors throw std::out_of_range, which derives from std::logic_error, so one catch serves
  // both kinds.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { d.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(message([&] { d.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(message([&] { d.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(message([&] { d.Back(); }), "deque: Back() called when empty");
  EXPECT_EQ(message([&] { d.Grow(-1); }), "deque.Grow: negative count");
  d.PushBack(1);
  d.PushBack(2);
  EXPECT_EQ(message([&] { d.At(2); }), "deque: index out of range 2 with length 2");
  EXPECT_EQ(message([&] { d.Set(-1, 0); }), "deque: index out of range -1 with length 2");
  EXPECT_EQ(message([&] { d.Swap(0, 5); }), "deque: index out of range 5 with length 2");
  EXPECT_EQ(message([&] { d.Remove(3); }), "deque: index out of range 3 with length 2");
  // The check runs before each item, so the push made during the first call is noticed at the
  // second. With a single item the loop would end unnoticed.
  EXPECT_EQ(message([&] {
              d.Iter([&](int) {
                d.PushFront(0);
                return true;
              });
            }),
            "deque: modified during iteration");
}

}  // namespace
}  // namespace zelk::deque
