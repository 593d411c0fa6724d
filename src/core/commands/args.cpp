/*
 * Turns the JSON arguments of a command into typed values, or into one text that tells what was
 * wrong. decode_args walks the specs in order, looks each key up and hands its value to
 * decode_arg_value, which picks a decoder by kind. The decoders answer none on success and
 * otherwise a bare reason, which decode_args wraps with the command and key before it stops.
 * Values are stored at the position of their spec, which is how Args is read afterwards.
 */
#include "core/commands/args.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace lunaro {

namespace {

using nlohmann::json;

// Unsigned is tested first because the JSON library also answers is_number_integer for unsigned
// values; a value above the int64_t range would otherwise be read as signed and printed wrongly.
std::string number_text(const json& v) {
    char buf[64];
    std::to_chars_result r{};
    if (v.is_number_unsigned()) r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
    else if (v.is_number_integer()) r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
    else {
        double d = v.get<double>();
        r = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, r.ptr);
        // The shortest form of 7.0 is "7", which would read as an integer in the message, so it
        // becomes "7.0". 0.5 and 1e+30 already show what they are, and the finite test keeps "inf"
        // from becoming "inf.0".
        if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    return std::string(buf, r.ptr);
}

// What a value is, in the reader's words: "floating point `7.0`", "string \"7\"", ...
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + number_text(v) + "`";
        case json::value_t::number_float: return "floating point `" + number_text(v) + "`";
        // Dumping the string as JSON adds the quotes and escapes. The replace handler puts U+FFFD
        // in place of invalid UTF-8, where the default handler would throw while the error text is
        // being built.
        case json::value_t::string: return "string " + json(v.get<std::string>()).dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
    return "invalid value: " + unexpected(v) + ", expected " + std::string(expected);
}

// The parser stores non-negative whole numbers as unsigned, so the upper bound is checked there:
// 9223372036854775808 is one too many and gives an invalid value. A float is refused by type even
// when it is whole, as 7.0 is.
std::optional<std::string> decode_i64(const json& v, int64_t& out) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, "i64");
        out = static_cast<int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return std::nullopt;
    }
    return invalid_type(v, "i64");
}

std::optional<std::string> decode_u16(const json& v, uint16_t& out) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        // A negative number is of the right type but out of range, so -1 is answered like 70000,
        // with an invalid value, while 7.5 gets an invalid type.
        bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
        if (neg || v.get<uint64_t>() > 65535) return invalid_value(v, "u16");
        out = static_cast<uint16_t>(v.get<uint64_t>());
        return std::nullopt;
    }
    return invalid_type(v, "u16");
}

std::optional<std::string> decode_text(const json& v, bool path, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    const auto& s = v.get_ref<const std::string&>();
    // A NUL would make the operating system name a different file than the one given.
    if (path && s.find('\0') != std::string::npos) return invalid_value(v, "a path without NUL characters");
    out = s;
    return std::nullopt;
}

// Fields are gathered in a local draft and moved to `out` at the end, so a failure leaves `out` as
// it was. Unknown keys are ignored.
std::optional<std::string> decode_draft(const json& v, DraftInput& out) {
    if (!v.is_object()) return invalid_type(v, "struct DraftInput");
    DraftInput d;
    // An absent id and a null one both leave the draft without an id. For the other fields null is
    // a value of the wrong type and fails.
    if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
        int64_t id = 0;
        if (auto e = decode_i64(*it, id)) return *e;
        d.id = id;
    }
    auto acc = v.find("account_id");
    if (acc == v.end()) return std::string("missing field `account_id`");
    if (auto e = decode_i64(*acc, d.account_id)) return *e;
    std::pair<const char*, std::string*> texts[] = {
        {"to_addrs", &d.to_addrs}, {"cc_addrs", &d.cc_addrs}, {"bcc_addrs", &d.bcc_addrs}, {"subject", &d.subject},
        {"body", &d.body}, {"in_reply_to", &d.in_reply_to}, {"refs", &d.refs},
    };
    for (auto& [key, dst] : texts) {
        auto it = v.find(key);
        // An absent text keeps the value a new DraftInput has. The error of a present but wrong
        // one does not name the field: a subject of 5 gives "invalid type: integer `5`, expected a
        // string".
        if (it == v.end()) continue;
        if (auto e = decode_text(*it, false, *dst)) return *e;
    }
    if (auto it = v.find("attachments"); it != v.end()) {
        if (!it->is_array()) return invalid_type(*it, "a sequence");
        for (const auto& el : *it) {
            std::string s;
            // Attachments are decoded as paths, so one name with a NUL fails the whole draft.
            if (auto e = decode_text(el, true, s)) return *e;
            d.attachments.push_back(std::move(s));
        }
    }
    out = std::move(d);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_arg_value(const json& v, ArgKind kind, ArgValue& out) {
    switch (kind) {
        case ArgKind::Integer: {
            int64_t i = 0;
            if (auto e = decode_i64(v, i)) return e;
            out = i;
            return std::nullopt;
        }
        case ArgKind::OptionalInteger: {
            std::optional<int64_t> o;
            if (!v.is_null()) {
                int64_t i = 0;
                if (auto e = decode_i64(v, i)) return e;
                o = i;
            }
            // The optional itself is stored, even when it holds a number, because
            // Args::optional_integer asks the variant for exactly that type; Args::integer would
            // throw on it.
            out = o;
            return std::nullopt;
        }
        case ArgKind::U16: {
            uint16_t u = 0;
            if (auto e = decode_u16(v, u)) return e;
            out = u;
            return std::nullopt;
        }
        case ArgKind::Boolean:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            out = v.get<bool>();
            return std::nullopt;
        case ArgKind::Text:
        case ArgKind::Path: {
            std::string s;
            if (auto e = decode_text(v, kind == ArgKind::Path, s)) return e;
            out = std::move(s);
            return std::nullopt;
        }
        case ArgKind::IntegerList: {
            if (!v.is_array()) return invalid_type(v, "a sequence");
            std::vector<int64_t> list;
            list.reserve(v.size());
            for (const auto& el : v) {
                int64_t i = 0;
                // One bad element fails the whole list, and the text does not tell its position:
                // [1, "2"] gives "invalid type: string "2", expected i64".
                if (auto e = decode_i64(el, i)) return e;
                list.push_back(i);
            }
            out = std::move(list);
            return std::nullopt;
        }
        case ArgKind::TextList:
        case ArgKind::PathList: {
            if (!v.is_array()) return invalid_type(v, "a sequence");
            std::vector<std::string> list;
            list.reserve(v.size());
            for (const auto& el : v) {
                std::string s;
                if (auto e = decode_text(el, kind == ArgKind::PathList, s)) return e;
                list.push_back(std::move(s));
            }
            out = std::move(list);
            return std::nullopt;
        }
        case ArgKind::Draft: {
            DraftInput d;
            if (auto e = decode_draft(v, d)) return e;
            out = std::move(d);
            return std::nullopt;
        }
    }
    // Reached only by a kind outside the enumerators, since each case above returns.
    return std::string("unknown argument kind");
}

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view error) {
    std::string s = "invalid args `";
    s += key;
    s += "` for command `";
    s += name;
    s += "`: ";
    s += error;
    return s;
}

// The command and key appear twice, once in the wrapper and once in the reason: for key `id` of
// command `x` it reads "invalid args `id` for command `x`: command x missing required key id".
std::string missing_key_text(std::string_view name, std::string_view key) {
    std::string err = "command ";
    err += name;
    err += " missing required key ";
    err += key;
    return invalid_args_text(name, key, err);
}

std::variant<Args, std::string> decode_args(std::string_view name, const std::vector<ArgSpec>& specs,
                                           const nlohmann::json& args) {
    std::vector<ArgValue> values;
    values.reserve(specs.size());
    for (const auto& spec : specs) {
        // A null pointer means the key is absent, which is different from a JSON null: the latter
        // goes to the decoder, where a Text refuses it and an OptionalInteger takes it as none.
        const json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(std::string(spec.key));
            if (it != args.end()) v = &*it;
        }
        ArgValue out;
        if (!v && spec.kind == ArgKind::OptionalInteger) {
            // An empty entry is still pushed, so that the values after it keep the index of their
            // spec.
            values.push_back(std::optional<int64_t>());
            continue;
        }
        if (!v) return missing_key_text(name, spec.key);
        if (auto e = decode_arg_value(*v, spec.kind, out)) return invalid_args_text(name, spec.key, *e);
        values.push_back(std::move(out));
    }
    return Args(std::move(values));
}

}  // namespace lunaro
