#include "code/gitignore/braces.h"

#include <algorithm>

namespace qm::code {

namespace {

// The first group of the pattern: the offsets of its '{', its own ',' and its '}', and the
// deepest nesting inside it. nullopt when there is no '{' or the first one never closes.
struct Group {
    std::vector<std::size_t> positions;
    std::size_t depth = 0;
};

std::optional<Group> first_group(std::string_view pattern)
{
    const std::size_t open = pattern.find('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    Group group;
    group.positions.push_back(open);
    std::size_t depth = 0;
    for (std::size_t i = open; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '{') {
            ++depth;
            group.depth = std::max(group.depth, depth);
        } else if (c == ',' && depth == 1) {
            group.positions.push_back(i);
        } else if (c == '}' && depth == 1) {
            group.positions.push_back(i);
            return group;
        } else if (c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string expand_brace_alternative(std::string_view pattern, const std::vector<std::size_t>& positions,
                                     std::size_t window, std::string_view prefix, std::string_view suffix)
{
    const std::size_t from = positions[window] + 1;
    const std::string_view alternative = pattern.substr(from, positions[window + 1] - from);
    std::string candidate;
    candidate.reserve(prefix.size() + alternative.size() + suffix.size());
    candidate.append(prefix);
    candidate.append(alternative);
    candidate.append(suffix);
    return candidate;
}

std::optional<std::vector<std::string>> expand_braces(std::string_view pattern)
{
    std::vector<std::string> results;
    // Candidates still to expand, the next one last, so that every alternative is expanded whole
    // before the one after it: the order of a recursive expansion.
    std::vector<std::string> pending{std::string(pattern)};
    std::size_t work = 0;
    while (!pending.empty()) {
        std::string candidate = std::move(pending.back());
        pending.pop_back();
        auto group = first_group(candidate);
        if (!group) {
            if (results.size() == max_brace_patterns)
                return std::nullopt;
            results.push_back(std::move(candidate));
            continue;
        }
        if (group->depth > max_brace_depth)
            return std::nullopt;
        const auto& positions = group->positions;
        const std::string_view text = candidate;
        const std::string_view prefix = text.substr(0, positions.front());
        const std::string_view suffix = text.substr(positions.back() + 1);
        const std::size_t alternatives = positions.size() - 1;
        // Every candidate gives one pattern at least.
        if (results.size() + pending.size() + alternatives > max_brace_patterns)
            return std::nullopt;
        for (std::size_t w = alternatives; w-- > 0;) {
            pending.push_back(expand_brace_alternative(text, positions, w, prefix, suffix));
            work += pending.back().size() + 1;
            if (work > max_brace_work_bytes)
                return std::nullopt;
        }
    }
    return results;
}

}  // namespace qm::code
