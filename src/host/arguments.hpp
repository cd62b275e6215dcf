#pragma once
// Reading the members of a host-service request, with the bridge's argument
// error texts ("invalid args `key` for command `cmd`: ..."). An optional
// member that is absent or null counts as not given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.hpp"
#include "host/directories.hpp"

namespace ardovane::host {

template <typename T>
using Argument = std::expected<T, std::string>;

Argument<std::string> string_argument(const Json& message, std::string_view command, std::string_view key);
Argument<std::optional<std::string>> optional_string_argument(const Json& message, std::string_view command,
                                                              std::string_view key);
Argument<std::optional<bool>> optional_bool_argument(const Json& message, std::string_view command,
                                                     std::string_view key);
Argument<std::optional<std::int32_t>> optional_i32_argument(const Json& message, std::string_view command,
                                                            std::string_view key);
Argument<std::uint32_t> u32_argument(const Json& message, std::string_view command, std::string_view key);
Argument<std::uint64_t> u64_argument(const Json& message, std::string_view command, std::string_view key);
// "Home", "Data" or "App".
Argument<std::optional<BaseDirectory>> optional_base_argument(const Json& message, std::string_view command,
                                                              std::string_view key);

} // namespace ardovane::host
