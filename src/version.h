// The build's version string, stamped at configure time.
#ifndef LAUNCHER_VERSION_H_
#define LAUNCHER_VERSION_H_

namespace launcher {

// Shown by the first line of the usage text; left out when empty.
extern const char* const Version;

}  // namespace launcher

#endif  // LAUNCHER_VERSION_H_
