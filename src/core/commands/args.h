// Decoding of command arguments by kind, with the bridge's failure texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/draft_input.h"

namespace lunaro {

enum class ArgKind {
    Integer,      // signed 64-bit, written as a whole number
    OptionalInteger,  // an Integer, or null or absent for none
    U16,          // 0..65535, written as a whole number
    Boolean,      // true or false only
    Text,         // any string
    Path,         // a string naming a file: NUL refused
    IntegerList,  // array of Integer
    TextList,     // array of strings
    PathList,     // array of Path
    Draft,        // DraftInput record
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

using ArgValue = std::variant<int64_t, uint16_t, bool, std::string, std::vector<int64_t>, std::vector<std::string>, DraftInput,
                              std::optional<int64_t>>;

// The reader's message about a value that is not of its kind, or none when it is.
// On success `out` holds the value.
std::optional<std::string> decode_arg_value(const nlohmann::json& value, ArgKind kind, ArgValue& out);

// "invalid args `{key}` for command `{name}`: {error}"
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view error);
// The text for an absent key.
std::string missing_key_text(std::string_view name, std::string_view key);

// Decoded arguments in table order.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<ArgValue> v) : v_(std::move(v)) {}
    int64_t integer(size_t i) const { return std::get<int64_t>(v_.at(i)); }
    std::optional<int64_t> optional_integer(size_t i) const { return std::get<std::optional<int64_t>>(v_.at(i)); }
    uint16_t u16(size_t i) const { return std::get<uint16_t>(v_.at(i)); }
    bool boolean(size_t i) const { return std::get<bool>(v_.at(i)); }
    const std::string& text(size_t i) const { return std::get<std::string>(v_.at(i)); }
    const std::vector<int64_t>& integers(size_t i) const { return std::get<std::vector<int64_t>>(v_.at(i)); }
    const std::vector<std::string>& texts(size_t i) const { return std::get<std::vector<std::string>>(v_.at(i)); }
    const DraftInput& draft(size_t i) const { return std::get<DraftInput>(v_.at(i)); }
    size_t size() const { return v_.size(); }

private:
    std::vector<ArgValue> v_;
};

// Decodes the keys one by one in the given order; the first failure ends decoding and is
// answered as its full invalid-args text. A non-object `args` has no keys.
std::variant<Args, std::string> decode_args(std::string_view name, const std::vector<ArgSpec>& specs,
                                           const nlohmann::json& args);

}  // namespace lunaro
