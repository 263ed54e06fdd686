#pragma once
// Text that names its encoding (a form part's "text/plain; charset=ISO-8859-1"), read into UTF-8. The
// converters are ICU's; a byte that is not valid in the encoding read refuses the whole text rather than
// becoming a replacement character, so what is stored is what was sent.
#include <optional>
#include <string>
#include <string_view>

namespace base::charset {

// The charset parameter of a media type, unquoted, as written; none when it names none. The parameter's
// name is matched in any letter case.
std::optional<std::string> of_media_type(std::string_view media_type);

// `bytes` read in `charset` and written as UTF-8. A leading byte-order mark of UTF-8, UTF-16 or UTF-32
// decides the encoding over the named one and is dropped; no charset, or one the converters do not know,
// reads UTF-8. None when the bytes are not valid in the encoding read.
std::optional<std::string> decode(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace base::charset
