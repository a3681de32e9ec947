/*
 * Keeps a fixed table from Java major version to extra JVM options. Each list is written out in
 * full, so a lookup needs no merging with older releases, but an option meant for later releases
 * too must be added to every later list by hand.
 */
#include "args/java_static_config.h"

namespace launcher::args {

// The map is allocated once and never deleted, so the returned reference stays valid even while
// static destructors run at exit.
const std::map<std::string, std::vector<std::string>>& implicitJvmConfig() {
  // Each newer release keeps the needs of the one before and adds its own.
  static const auto* const kConfig =
      new std::map<std::string, std::vector<std::string>>{
          {"21", {"", "-XX:+EnableDynamicAgentLoading"}},
          {"22",
           {"", "-XX:+EnableDynamicAgentLoading",
            "--add-modules=jdk.incubator.vector"}},
          {"23",
           {"", "-XX:+EnableDynamicAgentLoading",
            "--add-modules=jdk.incubator.vector"}},
          {"24",
           {"", "-XX:+EnableDynamicAgentLoading",
            "--add-modules=jdk.incubator.vector",
            "--sun-misc-unsafe-memory-access=allow",
            "--enable-native-access=ALL-UNNAMED"}},
          {"25",
           {"", "-XX:+EnableDynamicAgentLoading",
            "--add-modules=jdk.incubator.vector",
            "--sun-misc-unsafe-memory-access=allow",
            "--enable-native-access=ALL-UNNAMED",
            "-XX:+UseCompactObjectHeaders"}},
          {"26",
           {"", "-XX:+EnableDynamicAgentLoading",
            "--add-modules=jdk.incubator.vector",
            "--sun-misc-unsafe-memory-access=allow",
            "--enable-native-access=ALL-UNNAMED",
            "-XX:+UseCompactObjectHeaders"}},
      };
  return *kConfig;
}

}  // namespace launcher::args
