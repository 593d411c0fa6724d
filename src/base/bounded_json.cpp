#include "base/bounded_json.h"

namespace lunaro {

BoundedJson parse_bounded_json(std::string_view text, size_t max_depth) {
    BoundedJson out;
    bool too_deep = false;
    // `depth` counts the containers already open around the event; a container opened at the
    // cap would be one level too many.
    auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start)
            return true;
        if (depth >= 0 && static_cast<size_t>(depth) < max_depth) return true;
        too_deep = true;
        return false;
    };
    out.value = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    out.too_deep = too_deep;
    return out;
}

nlohmann::json parse_json_from_outside(std::string_view text) {
    BoundedJson j = parse_bounded_json(text);
    if (j.too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return std::move(j.value);
}

}  // namespace lunaro
