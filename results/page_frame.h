// The frame that every HTML page of the tool shares: the document's head
// with its style sheet, the header's heading, its rows for a file, the time
// zone, the run time and the version, and the footer. A page is
//   append_page_head, append_header_start, its rows (file rows, time zone,
//   rows of its own), append_header_end, its sections, append_footer.
// Text from outside (paths, time zone, version) is escaped here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A bar file as the pages name it.
struct ReportFile {
  std::string path;
  uint64_t bars;
  std::string first_bar;   // "YYYY.MM.DD HH:MM", empty for a file without bars
  std::string last_bar;
};

// From <!DOCTYPE html> to the opening <main>: the title, then the style
// sheet PAGE_STYLE (report_assets.h) and extra_style after it.
void append_page_head(std::string *out, std::string_view title, std::string_view extra_style);

// The page's heading and under it the files' names, joined by arrows; opens
// the header's list of rows.
void append_header_start(std::string *out, std::string_view heading,
                         std::span<const ReportFile> files);

// A row of the header: the file's name, path, bar count and first and last
// bar, after `role` ("Learning file").
void append_file_row(std::string *out, const char *role, const ReportFile &file);

// The time zone's row; an empty name reads "not set".
void append_time_zone_row(std::string *out, const std::string &time_zone);

// The run time's and the version's rows, and the end of the header.
void append_header_end(std::string *out, double run_seconds, std::string_view version);

// The footer, the end of <main>, the script when one is given, and the end
// of the document.
void append_footer(std::string *out, std::string_view version, const char *script);
