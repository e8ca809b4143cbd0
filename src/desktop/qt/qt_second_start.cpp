/*
 * Passes a later start's link, if it has one, to the deep-link handler, then the whole argument
 * list to the second-start handler, swallowing handler exceptions.
 */
#include "desktop/qt/qt_second_start.h"

#include "platform/deep_link_registration.h"

namespace qm::desktop {

void SecondStartRouter::route(std::vector<std::string> args) const
{
    if (auto link = qm::platform::deep_link_in_arguments(args, m_deep_link_schemes); link && m_deep_link_handler) {
        try {
            m_deep_link_handler({*link});
        } catch (...) {
        }
    }
    if (m_second_start_handler) {
        try {
            m_second_start_handler(std::move(args));
        } catch (...) {
        }
    }
}

}  // namespace qm::desktop
