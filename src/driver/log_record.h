#pragma once
// Platform log records: {"message":<msg as JSON>,"time":"2021-03-07 09:05:03","uid":"dev1"}, keys
// ascending, "uid" left out for records about no device.

#include "json/any.h"
#include "json/text_out.h"
#include "utils/function_ref.h"
#include "utils/result.h"

#include <ctime>
#include <string>

namespace driver {

// The record, or an error when `msg` has no JSON form (a NaN or infinite float): such a record is
// dropped, not published.
utils::Result<std::string> WriteLogRecord(const json::Any& msg, const std::string* uid, std::time_t now);
// The same record appended to `out` (a buffer the caller reuses); on an error `out` holds a partial
// record.
utils::Status AppendLogRecord(std::string& out, const json::Any& msg, const std::string* uid, std::time_t now);

// Writes a text message (appends it to the output it is given) for AppendTextLogRecord.
using TextMessage = utils::FunctionRef<void(json::TextOut)>;

// The record of a text message written in place: `message` writes the text through an escaping
// output straight into `out`. The same bytes as AppendLogRecord with that text as `msg`, without the
// text in between. A text always has a JSON form, so this cannot fail.
void AppendTextLogRecord(std::string& out, TextMessage message, const std::string* uid, std::time_t now);

// Local wall-clock time to the second: "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText(std::time_t t);

}  // namespace driver
