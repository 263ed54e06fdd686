#pragma once
// Media types as HTTP writes them ("text/plain; charset=utf-8"): what a file part declares, what an upload
// stores and what its download answers in `content-type`. They come from outside: a stored type is judged
// before it is sent back in a header.
#include <cstddef>
#include <string_view>

namespace base::media_type {

// Longer values are refused whole: the stored type and its index have room for this many bytes.
inline constexpr std::size_t kMaxBytes = 255;

// The type the bytes of an upload have when nothing better is known, and what a download answers for a
// stored type that is not valid.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// `type "/" subtype`, both of token characters, then any parameters (`";" name "=" value`, the value a token
// or a quoted string), with spaces or tabs around the semicolons; ASCII only, at most kMaxBytes. An empty
// text is not a media type.
bool valid(std::string_view text);

}  // namespace base::media_type
