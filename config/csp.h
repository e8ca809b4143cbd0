#pragma once
// The Content Security Policy of the program's own pages, held as a directive map, and its
// rendering as a header value. Plain values; any thread.
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qm::config {

// A directive's sources: one text, or a list of texts. Both render the same way.
using CspSources = std::variant<std::string, std::vector<std::string>>;

// Directive name to its sources. The map keeps no order, and the rendered order carries no
// meaning.
using CspMap = std::unordered_map<std::string, CspSources>;

// The policy as the program is built with it: every directive allows "'self'".
CspMap build_csp();

// The sources of one directive as a list, in order.
std::vector<std::string> csp_source_list(const CspSources& sources);

// "name src src; name src" over the map's iteration order, nothing after the last directive.
std::string render_csp(const CspMap& csp);

}  // namespace qm::config
