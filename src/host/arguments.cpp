/*
 * Turns single members of a JSON request into typed values, or into an error text that names the
 * command and the key. A reader looks its member up through `member`, checks the JSON type and
 * copies the value out; the integer readers leave type and range to `integer_argument`. JSON of
 * the wrong kind ends as an invalid type, while a whole number outside the target range ends as an
 * invalid value. No state is kept between calls, so a command may read its arguments in any order.
 */
#include "host/arguments.hpp"

#include <limits>

#include "bridge/arguments.hpp"

namespace ardovane::host {

namespace {

std::string invalid_type(std::string_view command, std::string_view key, const Json& value, std::string_view expected) {
    return argument_error_text(
        command, key, "invalid type: " + json_value_description(value) + ", expected " + std::string(expected));
}

std::string invalid_value(std::string_view command, std::string_view key, const Json& value,
                          std::string_view expected) {
    return argument_error_text(
        command, key, "invalid value: " + json_value_description(value) + ", expected " + std::string(expected));
}

// The member, or nothing when it is absent (or null, for optional members).
const Json* member(const Json& message, std::string_view key, bool null_is_absent) {
    // A message that is not an object reads as one without members: a required key is then
    // reported missing and an optional one counts as not given.
    if (!message.is_object())
        return nullptr;
    auto found = message.find(key);
    // For a required member a null is still returned as found, so its reader reports an invalid
    // type and not a missing key.
    if (found == message.end() || (null_is_absent && found->is_null()))
        return nullptr;
    // The pointer leads into `message` and holds only while that message lives unchanged.
    return &*found;
}

// Checks the range in 64 bits before narrowing to T, so an oversized number is refused and never
// wrapped. For i32, 2147483647 passes and 2147483648 is an invalid value; for u32, -1 is an
// invalid value too.
template <typename T>
Argument<T> integer_argument(const Json& value, std::string_view command, std::string_view key,
                             std::string_view expected) {
    // Unsigned numbers have to be tested first: `is_number_integer` also holds for them, and
    // reading one above the int64 maximum as signed would turn it negative.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(command, key, value, expected));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The lower bound is compared as signed; for an unsigned T it is 0, which stops negative
        // numbers. The upper bound is compared as unsigned, and the `number > 0` test keeps a
        // negative number from being cast to a huge one there.
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (number > 0 && static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(command, key, value, expected));
        return static_cast<T>(number);
    }
    // Fractions, strings and booleans end here, and so does a number held as floating point, even
    // a whole one such as 5.0.
    return std::unexpected(invalid_type(command, key, value, expected));
}

} // namespace

Argument<std::string> string_argument(const Json& message, std::string_view command, std::string_view key) {
    const Json* value = member(message, key, false);
    if (value == nullptr)
        return std::unexpected(missing_key_text(command, key));
    if (!value->is_string())
        return std::unexpected(invalid_type_text(command, key, *value));
    return value->get<std::string>();
}

Argument<std::optional<std::string>> optional_string_argument(const Json& message, std::string_view command,
                                                              std::string_view key) {
    const Json* value = member(message, key, true);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(invalid_type_text(command, key, *value));
    return value->get<std::string>();
}

Argument<std::optional<bool>> optional_bool_argument(const Json& message, std::string_view command,
                                                     std::string_view key) {
    const Json* value = member(message, key, true);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_boolean())
        return std::unexpected(invalid_type(command, key, *value, "a boolean"));
    return value->get<bool>();
}

Argument<std::optional<std::int32_t>> optional_i32_argument(const Json& message, std::string_view command,
                                                            std::string_view key) {
    const Json* value = member(message, key, true);
    if (value == nullptr)
        return std::nullopt;
    return integer_argument<std::int32_t>(*value, command, key, "i32");
}

Argument<std::uint32_t> u32_argument(const Json& message, std::string_view command, std::string_view key) {
    const Json* value = member(message, key, false);
    if (value == nullptr)
        return std::unexpected(missing_key_text(command, key));
    return integer_argument<std::uint32_t>(*value, command, key, "u32");
}

Argument<std::uint64_t> u64_argument(const Json& message, std::string_view command, std::string_view key) {
    const Json* value = member(message, key, false);
    if (value == nullptr)
        return std::unexpected(missing_key_text(command, key));
    return integer_argument<std::uint64_t>(*value, command, key, "u64");
}

Argument<std::optional<BaseDirectory>> optional_base_argument(const Json& message, std::string_view command,
                                                              std::string_view key) {
    auto name = optional_string_argument(message, command, key);
    if (!name)
        return std::unexpected(name.error());
    // The outer layer of `name` tells a failed read from a good one, the inner one a given name
    // from none; both must be checked before the double dereference below.
    if (!*name)
        return std::nullopt;
    auto base = parse_base_directory(**name);
    if (!base)
        return std::unexpected(argument_error_text(
            command, key, "unknown variant `" + **name + "`, expected one of `Home`, `Data`, `App`"));
    return base;
}

} // namespace ardovane::host
