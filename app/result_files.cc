#include "app/result_files.h"

#include <cstdio>

bool open_result_files(const std::string &csv_path, const std::string &html_path,
                       const std::string &summary_path, ResultFiles *files) {
  files->want_csv = !csv_path.empty();
  files->want_html = !html_path.empty();
  files->want_summary = !summary_path.empty();
  struct {
    bool wanted;
    const std::string &path;
    AtomicFile *file;
  } all[] = {{files->want_csv, csv_path, &files->csv},
             {files->want_html, html_path, &files->html},
             {files->want_summary, summary_path, &files->summary}};
  for (size_t i = 0; i < 3; ++i) {
    if (!all[i].wanted || open_atomic_file(all[i].file, all[i].path)) continue;
    fprintf(stderr, "%s\n", all[i].file->error.c_str());
    for (size_t j = 0; j < i; ++j) {
      if (all[j].wanted) discard_atomic_file(all[j].file);
    }
    return false;
  }
  return true;
}

void discard_result_files(ResultFiles *files) {
  if (files->want_csv) discard_atomic_file(&files->csv);
  if (files->want_html) discard_atomic_file(&files->html);
  if (files->want_summary) discard_atomic_file(&files->summary);
}

bool finish_result_file(AtomicFile *file) {
  if (commit_atomic_file(file)) return true;
  fprintf(stderr, "%s\n", file->error.c_str());
  return false;
}

void write_json(AtomicFile *file, const nlohmann::ordered_json &json) {
  write_atomic_file(file, json.dump(2) + "\n");
}
