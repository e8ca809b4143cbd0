#include "screen/codes/result_code.h"

namespace qm::screen {

const char* to_string(ResultCode code)
{
    switch (code) {
    case ResultCode::not_banner: return "not_banner";
    case ResultCode::ended: return "ended";
    case ResultCode::busy: return "busy";
    case ResultCode::capture_failed: return "capture_failed";
    case ResultCode::bad_picture: return "bad_picture";
    case ResultCode::encode_failed: return "encode_failed";
    case ResultCode::save_failed: return "save_failed";
    case ResultCode::screen_failed: return "screen_failed";
    case ResultCode::screen_not_allowed: return "screen_not_allowed";
    case ResultCode::screen_busy: return "screen_busy";
    case ResultCode::signature: return "signature";
    }
    return "screen_failed";
}

}  // namespace qm::screen
