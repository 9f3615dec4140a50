#pragma once
#include <string>

namespace sensor {

// The user's home folder in UTF-8: HOME, else the account's home (Linux); USERPROFILE, else
// the profile folder the shell knows (Windows). "." when none can be found.
std::string user_home_dir();

}  // namespace sensor
