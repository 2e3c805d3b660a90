// Loaded with LD_PRELOAD into a program under test: pread (the call the
// program reads spilled runs and databases at positions with) fails with
// EIO once DRAVEX_FAIL_PREAD_AFTER bytes have been read through it, as a
// disk that fails part way through a run would.
#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

ssize_t failing_pread(const char* name, int fd, void* buf, size_t n, off_t offset) {
  static const long long limit = [] {
    const char* text = std::getenv("DRAVEX_FAIL_PREAD_AFTER");
    return text != nullptr ? std::atoll(text) : -1;
  }();
  static std::atomic<long long> done{0};
  if (limit >= 0 && done.load() >= limit) {
    errno = EIO;
    return -1;
  }
  const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, name));
  const ssize_t got = real(fd, buf, n, offset);
  if (got > 0) done += got;
  return got;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  return failing_pread("pread", fd, buf, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  return failing_pread("pread64", fd, buf, n, offset);
}
