// Permission identifiers as a capability names them: the form check against a reference written
// here as a plain scan, the split into manifest key and name, and resolving against the program's
// manifests.
#include "fuzz_support.h"

#include "config/manifest.h"

namespace {

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The form written out character by character: letters, digits, '-' and ':'; a letter or digit
// first; no '-' or ':' last; no '-' next to a ':'; one ':' at most unless the text starts "core:".
bool reference_form(std::string_view id)
{
    if (id.empty() || id.size() > 116)
        return false;
    std::size_t colons = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (!is_word_char(c) && c != '-' && c != ':')
            return false;
        if (c == ':')
            ++colons;
        if (i > 0 && ((c == ':' && id[i - 1] == '-') || (c == '-' && id[i - 1] == ':')))
            return false;
    }
    if (!is_word_char(id.front()) || !is_word_char(id.back()))
        return false;
    return colons <= 1 || id.substr(0, 5) == "core:";
}

const qm::config::ManifestMap& manifests()
{
    static const qm::config::ManifestMap map = qm::config::build_manifest_map();
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view id(reinterpret_cast<const char*>(data), size);
    const bool form = qm::config::check_identifier_form(id);
    QM_FUZZ_CHECK(form == reference_form(id));

    const auto parts = qm::config::split_identifier(id);
    QM_FUZZ_CHECK(parts.has_value() == form);
    if (parts) {
        QM_FUZZ_CHECK(!parts->name.empty());
        if (parts->key == qm::config::app_manifest_key)
            QM_FUZZ_CHECK(parts->name == id);
        else
            QM_FUZZ_CHECK(std::string(parts->key) + ":" + std::string(parts->name) == id);
    }

    auto resolved = qm::config::resolve_identifier(manifests(), id);
    if (!form)
        QM_FUZZ_CHECK(!resolved.has_value());
    if (resolved)
        for (const qm::config::Permission* permission : *resolved)
            QM_FUZZ_CHECK(permission != nullptr);
    else
        QM_FUZZ_CHECK(!resolved.error().empty());
    return 0;
}
