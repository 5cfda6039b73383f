// SPDX-License-Identifier: Apache-2.0
#include "fat_transfer.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "output.h"
#include "progress.h"

namespace zq5::cli::fat {

// Copies volume files to host descriptors through one shared buffer, allocated on first use and
// kept until exit, so its content lasts only until the next use. The output and input wrappers
// track in open_ whether their engine file still needs closing. An output is finished only through
// commit; destroyed before that, it is closed and removed, so that no partial file stays.
std::uint8_t* transfer_buffer() {
  static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[k_chunk]);
  return buffer.get();
}

int host_error(const fat_context& c, const std::string& path) {
  return cli::host_error(c.global, path);
}

volume_output::~volume_output() {
  if (!open_) return;
  (void)sd::fat_close(*file_);
  (void)sd::fat_remove(path_.c_str());
}

unsigned volume_output::open() {
  const unsigned r =
      sd::fat_open(*file_, path_.c_str(), sd::fat_mode_write | sd::fat_mode_create_always);
  open_ = r == sd::fat_ok;
  return r;
}

unsigned volume_output::commit() {
  // Cleared first, so that the destructor does not close or remove the file a second time.
  open_ = false;
  const unsigned r = sd::fat_close(*file_);
  if (r != sd::fat_ok) (void)sd::fat_remove(path_.c_str());
  return r;
}

volume_input::~volume_input() {
  if (open_) (void)sd::fat_close(*file_);
}

unsigned volume_input::open(const std::string& path) {
  const unsigned r = sd::fat_open(*file_, path.c_str(), sd::fat_mode_read);
  open_ = r == sd::fat_ok;
  return r;
}

int copy_open_file(const fat_context& c, sd::fat_file& f, const std::string& shown, int fd,
                   progress* shown_progress) {
  std::uint8_t* const buf = transfer_buffer();
  std::uint64_t done = 0;
  for (;;) {
    std::uint32_t got = 0;
    const unsigned r = sd::fat_read(f, buf, static_cast<std::uint32_t>(k_chunk), got);
    if (r != sd::fat_ok) return engine_error(c, shown, r);
    // A read of no bytes without an error is the end of the file; f and fd stay open for the
    // caller.
    if (got == 0) return exit_ok;
    if (!write_all_to(fd, buf, got)) return host_error(c, "writing " + shown);
    done += got;
    if (shown_progress != nullptr) shown_progress->update(done);
  }
}

}  // namespace zq5::cli::fat
