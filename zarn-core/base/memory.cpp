#include "zarn-core/base/memory.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {

namespace {

struct Segment {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// findProgramCode notes the executable load segment of the main program, the first object
// dl_iterate_phdr reports (its name is empty), in whole pages.
int findProgramCode(dl_phdr_info* info, size_t, void* data) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0 || (header.p_flags & PF_W) != 0) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    // Only pages wholly inside the segment: a page it shares with another segment stays.
    auto& code = *static_cast<Segment*>(data);
    code.begin = (start + page - 1) & ~(page - 1);
    code.end = (start + header.p_filesz) & ~(page - 1);
    break;
  }
  return 1;  // the main program only
}

}  // namespace

size_t ReleaseProgramCode() {
  Segment code;
  dl_iterate_phdr(findProgramCode, &code);
  if (code.end <= code.begin) return 0;
  const size_t length = code.end - code.begin;
  if (madvise(reinterpret_cast<void*>(code.begin), length, MADV_DONTNEED) != 0) return 0;
  return length;
}

}  // namespace base
