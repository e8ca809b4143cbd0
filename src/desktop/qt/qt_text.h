#pragma once
// Text conversions shared by the Qt desktop code.
#include <string>
#include <string_view>

#include <QString>

namespace qm::desktop {

inline QString to_qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The text as markup readers show it literally: &, <, > and " as entities, so it is safe both
// as element text and inside a double-quoted attribute.
inline std::string escape_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace qm::desktop
