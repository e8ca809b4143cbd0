#pragma once
// The JSON value every module passes across boundaries: member order is kept, as the wire
// formats and stored files need it. Outside text is read through core/strict_json.h.
#include <nlohmann/json.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

}  // namespace qm
