// Large answer texts handed back for reuse, and whole-file reads into them.
#include <gtest/gtest.h>

#include <string>

#include "support/test_host.hpp"
#include "util/file_io.hpp"
#include "util/text_buffers.hpp"

namespace tessaline {
namespace {

namespace tb = text_buffers;
using testing::TempDir;
using testing::write_file;

void drain() {
  while (tb::kept_count() > 0) (void)tb::take(1);
}

TEST(TextBuffers, KeepsLargeTextsAndHandsTheirMemoryBack) {
  drain();
  // Too small or too large to keep: nothing is kept, and a small take gets no memory.
  std::string small;
  small.reserve(tb::kMinKeptTextBytes - 1);
  tb::give_back(std::move(small));
  EXPECT_EQ(tb::kept_count(), 0u);
  EXPECT_EQ(tb::take(100).capacity(), std::string().capacity());

  std::string a(1 << 20, 'a');
  const char* a_memory = a.data();
  tb::give_back(std::move(a));
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(tb::kept_count(), 1u);
  // A take that fits reuses the kept memory, empty; one that does not fit gets new memory.
  std::string again = tb::take(512 << 10);
  EXPECT_EQ(again.data(), a_memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(tb::kept_count(), 0u);
  tb::give_back(std::move(again));
  std::string bigger = tb::take(2 << 20);
  EXPECT_NE(bigger.data(), a_memory);
  EXPECT_GE(bigger.capacity(), std::size_t{2} << 20);
  EXPECT_EQ(tb::kept_count(), 1u);

  // Full: the larger buffers stay, and a take gets the smallest one that fits.
  std::string c(4 << 20, 'c');
  const char* c_memory = c.data();
  const char* bigger_memory = bigger.data();
  tb::give_back(std::move(bigger));
  tb::give_back(std::move(c));
  EXPECT_EQ(tb::kept_count(), tb::kKeptTextBuffers);
  EXPECT_EQ(tb::take(3 << 20).data(), c_memory);
  EXPECT_EQ(tb::take(1 << 20).data(), bigger_memory);
  drain();
}

TEST(TextBuffers, AWholeReadIntoAKeptBufferHoldsJustTheFile) {
  TempDir d;
  const std::string longer(300000, 'x');
  const std::string shorter = "{\"short\":true}";
  write_file(d / "long", longer);
  write_file(d / "short", shorter);
  std::string buffer = tb::take(400000);
  auto first = file_io::open_regular(d / "long");
  ASSERT_TRUE(first.ok());
  auto text = file_io::read_whole(*first, 1 << 20, 64, std::move(buffer));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), longer);
  EXPECT_GE(text.value().capacity() - text.value().size(), 64u);
  const char* memory = text.value().data();

  // The same memory for a shorter file: none of the longer text shows through.
  auto second = file_io::open_regular(d / "short");
  ASSERT_TRUE(second.ok());
  auto again = file_io::read_whole(*second, 1 << 20, 64, std::move(text.value()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), shorter);
  EXPECT_EQ(again.value().data(), memory);
}

}  // namespace
}  // namespace tessaline
