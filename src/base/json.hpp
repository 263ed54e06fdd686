#pragma once
// The one JSON writer of every face. Values are built as boost::json values, whose objects keep insertion
// order, so a record written field by field keeps its declared key order; `write_sorted` serves the
// documents whose objects are sorted maps.
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace base::json {

// Compact text, object keys in insertion order.
std::string write(const boost::json::value& v);

// Compact text, object keys in ascending byte order at every depth (arrays keep their order).
std::string write_sorted(const boost::json::value& v);

// Appends `text` as a JSON string literal: only '"' and '\' are escaped with a backslash, the control
// characters have their short forms (\b \t \n \f \r) or \u00xx in lower-case hex; "/", DEL and non-ASCII
// characters are written as they are. Ill-formed UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Shortest text that reads back as the same double: "1.0", "0.1", "1e20", "1.5e-7"; NaN and infinities
// have no JSON form and are written as null.
void append_double(std::string& out, double d);

}  // namespace base::json
