#include "common/text_format.h"

#include <cstdarg>
#include <cstdio>

void append_format(std::string *out, const char *format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof small) {
    out->append(small, static_cast<size_t>(length));
    return;
  }
  size_t old_size = out->size();
  out->resize(old_size + static_cast<size_t>(length) + 1);
  va_start(args, format);
  vsnprintf(out->data() + old_size, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  out->resize(old_size + static_cast<size_t>(length));
}
