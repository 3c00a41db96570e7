/*
 * Sends a data text to the string, escaped or as is.
 */
#include "json/text_out.h"

#include "json/writer.h"

namespace json {

void TextOut::text(std::string_view s) {
  if (escaped_) {
    append_escaped(*out_, s);
  } else {
    out_->append(s);
  }
}

}  // namespace json
