#pragma once

// A file system of a given size for one test, made in a mount namespace of the test's own: a full
// disk is then a few kilobytes away, and nothing outside the namespace sees the mount.

#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {

// The command that runs the shell script body in a mount namespace of its own, with a tmpfs of
// size bytes mounted on dir (which must exist) before the body runs. The mount ends with the
// namespace, so the body must look at what the tool left there itself.
inline std::vector<std::string> InMountNamespace(const std::string& dir, size_t size,
                                                 const std::string& body) {
  return {"-rm", "/bin/sh", "-c",
          "set -u\nmount -t tmpfs -o size=" + std::to_string(size) + " tmpfs \"$0\" || exit 97\n" +
              body,
          dir};
}

constexpr char kUnshare[] = "/usr/bin/unshare";

// Why such a namespace cannot be made here; empty when it can.
inline std::string MountNamespaceUnavailable(const std::string& dir) {
  RunResult r = testing::Run(kUnshare, InMountNamespace(dir, 4096, "exit 0"));
  if (r.ExitCode == 0) return "";
  return "no mount namespace with a tmpfs of our own here (unshare -rm: status " +
         std::to_string(r.ExitCode) + ", " + r.Err + ")";
}

}  // namespace zafto::testing
