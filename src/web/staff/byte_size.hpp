#pragma once
// Byte counts as staff type and read them: "1 GB", "1.5 MiB", "1000000000" in, "1.07 GB" out.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace web::staff {

// The typed text (trimmed) as bytes: a plain decimal integer (an optional "+"), or a decimal number with a
// unit of powers of 1000 ("b", "k"/"kb" ... "e"/"eb") or of 1024 ("ki"/"kib" ... "ei"/"eib"), letter case
// ignored, the fraction of a byte dropped. Refusals: "Size must be a valid byte size such as '1 GB'." and,
// above the largest signed 64-bit count, "Size is too large.".
std::expected<std::int64_t, std::string> parse_byte_size(std::string_view text);

// Below 1000: "<n> B"; then two decimals and "kB", "MB", "GB", "TB", "PB" or "EB"; a negative count bare.
std::string format_disk_size(std::int64_t bytes);

// The text a size field shows for a stored count: the display when it reads back as the same count, else
// the exact number of bytes, so a form saved unchanged never changes the limit.
std::string byte_size_field(std::int64_t bytes);

}  // namespace web::staff
