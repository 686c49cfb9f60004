/*
 * Finds the program's GNU build ID by walking its ELF notes in memory. BuildId hands a string
 * through dl_iterate_phdr to noteOf, which appends the ID as hex; the result is computed once and
 * kept for later calls.
 */
#include "zarn-core/version/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#include <fmt/format.h>

namespace version {
namespace {

// noteOf reads the NT_GNU_BUILD_ID note of the first object dl_iterate_phdr reports: the
// program itself.
int noteOf(dl_phdr_info* info, size_t, void* data) {
  auto& out = *static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    const unsigned char* const end = at + segment.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const unsigned char* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to a multiple of 4 bytes: an n_namesz of 5 puts desc 8
      // bytes after name.
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      // The 4 counts the terminating NUL of "GNU", which memcmp compares too.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          desc + note->n_descsz <= end) {
        for (unsigned k = 0; k < note->n_descsz; ++k) out += fmt::format("{:02x}", desc[k]);
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the program itself
}

}  // namespace

std::string BuildId() {
  static const std::string id = [] {
    std::string out;
    dl_iterate_phdr(noteOf, &out);
    return out.empty() ? std::string("unknown") : out;
  }();
  return id;
}

}  // namespace version
