#pragma once
// Marked points inside writes of several steps (a settings file and its ownership
// records, a database backup) where a test can end the process, to check that the
// next run recovers whatever the moment. Without a hook, which is always the case
// outside such tests, reaching a point does nothing.
#include <string_view>

namespace halvix::common::crash_points {

using Hook = void (*)(std::string_view point);

// Installs the hook (none removes it). Set it before the points can be reached.
void set_hook(Hook hook);

// Calls the hook, if any, with the point's name.
void reached(std::string_view point);

}  // namespace halvix::common::crash_points
