// The style sheets and the script of the HTML pages, the text of their
// <style> and <script> elements. PAGE_STYLE serves every page; the sweep's
// page adds the colour scale's classes (append_scale_style, charts.h) and
// SWEEP_PAGE_STYLE after it, and sorts its tables with SORT_SCRIPT.
#pragma once

extern const char PAGE_STYLE[];
extern const char SWEEP_PAGE_STYLE[];

// Sorts each table.sort by a click on a column header (or Enter on it):
// highest first, reversed by a second click on the same header. Cells sort
// by data-v.
extern const char SORT_SCRIPT[];
