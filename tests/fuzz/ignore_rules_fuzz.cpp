// The ignore-rules parser and the search filter's brace expansion on any text, and the search's
// file prefilter. The input is: one byte (whether the tested entry is a folder), then NUL-separated
// parts: an ignore file's text, a glob, a relative path, a search pattern, and a file's bytes.
//
// Promises: brace expansion stays within its caps and gives the pattern itself when it has no
// '{'; every rule that parses compiles; the verdict of a file's rules matched as sets equals the
// verdict of its rules matched one by one (the last matching rule decides); and a file the
// prefilter skips holds no line the search expression matches.
#include "fuzz_support.h"

#include <re2/re2.h>

#include "code/gitignore/braces.h"
#include "code/gitignore/ignore_rules.h"
#include "code/walk/walk.h"
#include "core/utf8.h"

namespace {

// The verdict of the rules taken one at a time: the last rule that matches decides.
bool verdict_rule_by_rule(const qm::code::IgnoreRules& rules, std::string_view name, bool is_dir, std::string_view path)
{
    if (is_dir && qm::code::is_always_ignored_dir(name))
        return true;
    bool ignored = false;
    for (const auto& set : rules.sets)
        for (const auto& rule : set.rules)
            if (qm::code::rule_matches(rule, path, is_dir))
                ignored = !rule.negated;
    return ignored;
}

// Whether any line of the text (as the search decodes and splits it) matches the expression.
bool any_line_matches(std::string_view bytes, const re2::RE2& regex)
{
    const std::string text = qm::to_valid_utf8(bytes);
    std::string_view rest = text;
    for (;;) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (RE2::PartialMatch(line, regex))
            return true;
        if (nl == std::string_view::npos)
            return false;
        rest.remove_prefix(nl + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const bool is_dir = (input.byte() & 1) != 0;
    const std::string_view ignore_text = input.part();
    const std::string_view glob = input.part();
    const std::string_view path = input.part();
    const std::string_view pattern = input.part();
    const std::string_view file = input.rest();

    // Brace expansion.
    if (auto expansions = qm::code::expand_braces(glob)) {
        QM_FUZZ_CHECK(!expansions->empty() && expansions->size() <= qm::code::max_brace_patterns);
        if (glob.find('{') == std::string_view::npos)
            QM_FUZZ_CHECK(expansions->size() == 1 && expansions->front() == glob);
        for (const auto& expansion : *expansions) {
            if (auto rule = qm::code::parse_ignore_line(expansion))
                QM_FUZZ_CHECK(rule->regex && rule->regex->ok());
        }
    }

    // One ignore file's rules: as sets and one by one, the same verdict.
    qm::code::IgnoreRules rules;
    qm::code::add_ignore_text(rules, "", ignore_text);
    QM_FUZZ_CHECK(rules.sets.size() == 1);
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    QM_FUZZ_CHECK(qm::code::is_ignored(rules, name, is_dir, path) == verdict_rule_by_rule(rules, name, is_dir, path));

    // The prefilter never skips a file that holds a match.
    if (auto query = qm::code::SearchQuery::compile(pattern, glob)) {
        std::string scratch;
        if (!query->may_match(file, scratch))
            QM_FUZZ_CHECK(!any_line_matches(file, query->regex()));
    }
    return 0;
}
