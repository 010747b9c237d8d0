// Per-thread reused vectors for sealed output: a vector comes back empty
// (nothing of an earlier connection's bytes), keeps its capacity, and each
// of several held at once is its own.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/io/scratch.h"

namespace tavik::engine {
namespace {

TEST(ScratchBytes, ComesBackEmptyWithItsCapacity) {
  const std::uint8_t* storage = nullptr;
  {
    ScratchBytes first = ScratchBytes::take();
    first->assign(4096, 0xab);
    storage = first->data();
  }
  ScratchBytes again = ScratchBytes::take();
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), 4096u);
  EXPECT_EQ(again->data(), storage) << "the returned vector was not reused";
}

TEST(ScratchBytes, VectorsHeldAtOnceAreDistinct) {
  ScratchBytes a = ScratchBytes::take();
  ScratchBytes b = ScratchBytes::take();
  a->assign(100, 1);
  b->assign(100, 2);
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ((*a)[99], 1);
  EXPECT_EQ((*b)[99], 2);
  // A moved-from holder gives nothing back twice.
  ScratchBytes c = std::move(a);
  EXPECT_EQ(c->size(), 100u);
}

TEST(ScratchBytes, OversizedVectorsAreNotKept) {
  {
    ScratchBytes big = ScratchBytes::take();
    big->resize((std::size_t{1} << 20) + 1);
  }
  ScratchBytes next = ScratchBytes::take();
  EXPECT_LE(next->capacity(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace tavik::engine
