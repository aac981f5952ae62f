#include "bars/bar_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

Bar *new_bar() { return static_cast<Bar *>(calloc(1, sizeof(Bar))); }

TEST(BarList, AppendLinksInOrderAndFreeReleasesAll) {
  BarList *list = static_cast<BarList *>(calloc(1, sizeof(BarList)));
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  EXPECT_EQ(bar_count(*list), 0u);

  Bar *a = new_bar();
  append_bar(list, a);
  EXPECT_EQ(list->first, a);
  EXPECT_EQ(list->last, a);
  EXPECT_EQ(a->next, nullptr);

  Bar *b = new_bar();
  append_bar(list, b);
  EXPECT_EQ(list->first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(list->last, b);
  EXPECT_EQ(bar_count(*list), 2u);
  free_bar_list(list);  // LeakSanitizer checks that both bars go too
}

// Nothing to assert here: freeing leaves nothing to look at. A release build
// catches only a walk that follows the null first bar (a crash); the
// sanitize build carries the rest, LeakSanitizer failing the program when the
// list record is not released and AddressSanitizer when anything else is
// touched or freed.
TEST(BarList, FreeEmptyList) {
  free_bar_list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
}

TEST(BarList, AppendListJoinsInOrder) {
  // Lists of 0, 1 and 3 bars appended to lists of 0, 1 and 3 bars.
  for (int head_size : {0, 1, 3}) {
    for (int tail_size : {0, 1, 3}) {
      SCOPED_TRACE(std::to_string(head_size) + " bars, then " + std::to_string(tail_size));
      BarList *list = static_cast<BarList *>(calloc(1, sizeof(BarList)));
      BarList tail = {};
      std::vector<Bar *> expected;
      for (int i = 0; i < head_size; ++i) {
        expected.push_back(new_bar());
        append_bar(list, expected.back());
      }
      for (int i = 0; i < tail_size; ++i) {
        expected.push_back(new_bar());
        append_bar(&tail, expected.back());
      }
      append_list(list, tail);
      std::vector<Bar *> got;
      for (Bar *bar = list->first; bar != nullptr; bar = bar->next) got.push_back(bar);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(list->last, expected.empty() ? nullptr : expected.back());
      free_bar_list(list);
    }
  }
}

}  // namespace
