#include "bars/bar_list.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(BarList, FreeEmptyList) {
  free_bar_list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
}

}  // namespace
