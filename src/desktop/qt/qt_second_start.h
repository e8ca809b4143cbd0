#pragma once
// Routing of later starts of the program (their argument lists arrive through the
// single-instance socket): the deep-link handler sees the start's link first, when its one
// argument after the program path is a link of a registered scheme; then the second-start
// handler sees the whole argument list. A handler that throws is stopped there.
//
// Threads: main thread.
#include <functional>
#include <string>
#include <vector>

namespace qm::desktop {

class SecondStartRouter {
public:
    using Handler = std::function<void(std::vector<std::string>)>;

    void set_second_start_handler(Handler handler) { m_second_start_handler = std::move(handler); }
    void set_deep_link_handler(Handler handler) { m_deep_link_handler = std::move(handler); }
    void set_deep_link_schemes(std::vector<std::string> schemes) { m_deep_link_schemes = std::move(schemes); }

    void route(std::vector<std::string> args) const;

private:
    std::vector<std::string> m_deep_link_schemes;
    Handler m_deep_link_handler;
    Handler m_second_start_handler;
};

}  // namespace qm::desktop
