#include "services/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/log.h"
#include "services/paths.h"
#include "base/fs.h"
#include "base/text.h"

namespace paths {

bool claim_single_instance() {
  const path dir = data_dir();
  if (!base::create_dirs(dir, 0700)) return true;
  // Opened without blocking and locked only as a regular file: a FIFO in its
  // place would hold the start forever, and a lock on it means nothing. A
  // lock file that cannot be used lets this copy run without the lock; only
  // a lock that another holder refuses keeps it from running.
  const path file = dir / "quarlox.lock";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = ENXIO;
  }
  if (fd < 0 && errno == ENXIO)
    log(fmt::format("the lock {} is not a regular file, so this copy runs without it", base::outside_path(file)));
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open for the life of the process
  close(fd);
  return false;
}

}  // namespace paths
