// Prints the sanitised form of every case of a corpus file, for the browser test:
// [{"group", "name", "html", "hidden_images"}, ...], remote images written through IMAGE_ROUTE.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "reading/sanitize.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: sanitize_corpus CORPUS.json IMAGE_ROUTE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : nlohmann::json::parse(ss.str())) {
        lunaro::SanitizedHtml s = lunaro::sanitize_message_html(c.at("html").get<std::string>(), argv[2]);
        out.push_back({{"group", c.at("group")}, {"name", c.at("name")}, {"html", s.html}, {"hidden_images", s.hidden_images}});
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
