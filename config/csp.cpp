#include "config/csp.h"

namespace qm::config {

namespace {

// The origin under which the page bridge is reached where the framework serves its "ipc"
// protocol as a hierarchical URL. Our bridge travels over a web channel and needs no network
// origin at all; the source names the protocol's origin and grants nothing beyond it.
constexpr const char* page_bridge_origin = "ipc://localhost";

}  // namespace

CspMap build_csp()
{
    CspMap csp;
    csp.emplace("connect-src", std::vector<std::string>{"'self'", "ipc:", page_bridge_origin});
    csp.emplace("default-src", std::string("'self'"));
    csp.emplace("img-src", std::vector<std::string>{"'self'", "blob:", "data:"});
    csp.emplace("media-src", std::vector<std::string>{"'self'", "blob:"});
    csp.emplace("script-src", std::string("'self'"));
    csp.emplace("style-src", std::string("'self'"));
    return csp;
}

std::vector<std::string> csp_source_list(const CspSources& sources)
{
    if (const auto* one = std::get_if<std::string>(&sources))
        return {*one};
    return std::get<std::vector<std::string>>(sources);
}

std::string render_csp(const CspMap& csp)
{
    std::string out;
    for (const auto& [name, sources] : csp) {
        if (!out.empty())
            out += "; ";
        out += name;
        for (const std::string& source : csp_source_list(sources)) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

}  // namespace qm::config
