// The bar record and the singly linked list of bars that a bar file loads into.
//
// Every Bar and every BarList is a zero-filled heap allocation of its own
// (calloc). A list owns its bars; a list that loaded successfully lives until
// the process ends, and only a failed load releases its partial list.
#pragma once

#include <cstdint>
#include <ctime>

struct Bar {
  Bar *next;          // following bar of the list, null for the last one
  struct tm time;     // normalised local time; tm_wday is the weekday of the UTC date
  double open;
  double high;
  double low;
  double close;
  int32_t volume;
};

// Invariant: first and last are both null (empty) or both non-null, and
// following next from first visits every bar once and ends at last.
struct BarList {
  Bar *first;
  Bar *last;
};

// Appends bar, whose own next is left as it is (null from its allocation).
void append_bar(BarList *list, Bar *bar);

// Moves the bars of tail, in order, to the end of list; tail's own record
// is left as it is and no longer owns them.
void append_list(BarList *list, const BarList &tail);

// Releases every bar of the list and then the list itself.
void free_bar_list(BarList *list);

// Number of bars in the list; walks it.
uint64_t bar_count(const BarList &list);

// A bar's local time as the number YYYYMMDDHHMM (its text's digits).
int64_t bar_minute(const Bar &bar);
