/*
 * Builds, joins, counts and frees singly linked bar lists; the last pointer lets both appends
 * finish without a walk.
 */
#include "bars/bar_list.h"

#include <cstdlib>

void append_bar(BarList *list, Bar *bar) {
  if (list->last == nullptr) {
    list->first = bar;
  } else {
    list->last->next = bar;
  }
  list->last = bar;
}

void append_list(BarList *list, const BarList &tail) {
  // Without this return, an empty tail would set last to null while first still pointed at bars.
  if (tail.first == nullptr) return;
  if (list->last == nullptr) {
    list->first = tail.first;
  } else {
    list->last->next = tail.first;
  }
  list->last = tail.last;
}

void free_bar_list(BarList *list) {
  Bar *bar = list->first;
  while (bar != nullptr) {
    Bar *next = bar->next;
    free(bar);
    bar = next;
  }
  free(list);
}

uint64_t bar_count(const BarList &list) {
  uint64_t count = 0;
  for (const Bar *bar = list.first; bar != nullptr; bar = bar->next) ++count;
  return count;
}

int64_t bar_minute(const Bar &bar) {
  const struct tm &t = bar.time;
  // 2024-03-01 09:05 has tm_year 124 and tm_mon 2: 202403, 20240301, 2024030109, then
  // 202403010905.
  return ((((t.tm_year + 1900) * 100LL + t.tm_mon + 1) * 100 + t.tm_mday) * 100 + t.tm_hour) *
             100 +
         t.tm_min;
}
