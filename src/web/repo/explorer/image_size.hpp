#pragma once
// Width and height read from the first bytes of a PNG, GIF, JPEG or WebP image, whatever its name says.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace web::repo::explorer {

std::optional<std::pair<std::uint64_t, std::uint64_t>> image_size(std::string_view bytes);

}  // namespace web::repo::explorer
