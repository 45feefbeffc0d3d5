// The threads of the test process, by name.
#pragma once
#include <dirent.h>
#include <fstream>
#include <string>

namespace testing_support {

// Threads of this process with the given name, now.
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace testing_support
