// SPDX-License-Identifier: Apache-2.0
// zq5 fat cp: files between the host and the volume. A copy opens its source before it touches
// the destination, and a failed copy leaves neither a partial host file nor a partial volume
// file behind. Large files show progress.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "fat_transfer.h"
#include "output.h"
#include "progress.h"

namespace zq5::cli::fat {

namespace {

// Below this a copy is over before a progress line could tell anything.
constexpr std::uint64_t k_progress_threshold = 4u << 20;

// What a command copied so far, for its success lines and its JSON result.
class copy_log {
 public:
  // Keeps a reference to the context, so the log must not outlive it; run_cp holds both for the
  // length of one command.
  explicit copy_log(const fat_context& c) : context_(c) {}
  // Call this only once a copy is complete: the entry it adds goes into every later result,
  // including the result of a failure.
  void copied(const std::string& from, const std::string& to, std::uint64_t bytes) {
    files_.raw(json_object().str("from", from).str("to", to).num("bytes", bytes).text());
    success_line(context_.global, fmt::format("copied {} to {} ({} {})", from, to, bytes,
                                              bytes == 1 ? "byte" : "bytes"));
  }
  // Built afresh from the entries so far. If the third of three copies fails, the failure can
  // still list the first two under "copied".
  json_object fields() const { return json_object().raw("copied", files_.text()); }

 private:
  const fat_context& context_;
  json_array files_;
};

// Returns null below the threshold, so callers must test the pointer before using it. A size of
// 4194303 bytes gives null, and 4194304 gives a progress line.
std::unique_ptr<progress> progress_for(const fat_context& c, const std::string& shown,
                                       std::uint64_t bytes) {
  if (bytes < k_progress_threshold) return nullptr;
  return std::make_unique<progress>(c.global, shown, bytes);
}

// The engine refuses to create a file as "denied" for three reasons: tell them apart.
int create_error(const fat_context& c, const std::string& path, const std::string& shown,
                 const copy_log& log) {
  // Looks the entry up again after the refusal, because the engine's code alone does not say which
  // case it was. The directory test comes before the read-only test, so a directory marked
  // read-only is reported as a directory. What passes both tests is reported as a full volume.
  const auto entry = find_entry(path);
  if (entry && (entry->attr & sd::fat_attr_directory) != 0) {
    return fail(c.global, exit_failed, result_name(sd::fat_denied), shown + ": is a directory",
                log.fields());
  }
  if (entry && (entry->attr & sd::fat_attr_read_only) != 0) {
    return fail(c.global, exit_failed, status_read_only, shown + ": read-only", log.fields());
  }
  return fail(c.global, exit_failed, status_no_space, "no space left on the volume: " + shown,
              log.fields());
}

int copy_in(const fat_context& c, const std::string& host, const std::string& target,
            const std::string& shown, copy_log& log) {
  // O_NOCTTY keeps a terminal named as the source from becoming the controlling terminal of the
  // process.
  const unique_fd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return host_error(c, host);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return host_error(c, host);
  // open() with O_RDONLY succeeds on a directory, so it has to be caught here, before the volume
  // file is created. Setting errno lets host_error report it like any failed system call.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return host_error(c, host);
  }
  volume_output out(target);
  unsigned r = out.open();
  if (r == sd::fat_denied) return create_error(c, target, shown, log);
  if (r != sd::fat_ok) return engine_error(c, shown, r, log.fields());
  // Only a regular file has a size known in advance. A pipe or device counts as 0, which is below
  // the threshold, so it is copied without a progress line however much it delivers.
  const auto shown_progress =
      progress_for(c, shown, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
  std::uint8_t* const buf = transfer_buffer();
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, k_chunk);
    // A signal that interrupts the read before it delivers data is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return host_error(c, host);
    if (n == 0) break;
    std::uint32_t written = 0;
    r = sd::fat_write(out.file(), buf, static_cast<std::uint32_t>(n), written);
    if (r != sd::fat_ok) return engine_error(c, shown, r, log.fields());
    // A full volume does not show as an error code: the write returns fat_ok with fewer bytes
    // written than asked for. Without this test the copy would go on and be logged with bytes
    // missing.
    if (written != static_cast<std::uint32_t>(n)) {
      return fail(c.global, exit_failed, status_no_space,
                  "no space left on the volume: " + shown + " (nothing of it was kept)",
                  log.fields());
    }
    done += static_cast<std::uint64_t>(n);
    if (shown_progress) shown_progress->update(done);
  }
  // Reached only at the end of the source; each earlier return leaves the output uncommitted. The
  // log entry comes after the commit, whose own failure must not count as a copied file.
  r = out.commit();
  if (r != sd::fat_ok) return engine_error(c, shown, r, log.fields());
  log.copied(host, shown, done);
  return exit_ok;
}

int copy_out(const fat_context& c, const std::string& source, const std::string& shown,
             const std::string& dest, copy_log& log) {
  volume_input in;
  const unsigned r = in.open(source);
  // The engine answers "no file" for a directory too, so a second lookup separates a directory
  // from a name that is absent.
  if (r == sd::fat_no_file && volume_is_dir(source)) {
    return fail(c.global, exit_failed, result_name(r), shown + ": is a directory", log.fields());
  }
  if (r != sd::fat_ok) return engine_error(c, shown, r, log.fields());
  host_output out(c.global);
  int rc = out.begin(dest);
  if (rc == exit_ok) {
    const std::uint64_t bytes = in.file().size();
    const auto shown_progress = progress_for(c, shown, bytes);
    // The progress pointer may be null here, for a file below the threshold. Each later step runs
    // only while rc is still exit_ok, so the host file is committed after a full copy and logged
    // after the commit.
    rc = copy_open_file(c, in.file(), shown, out.fd(), shown_progress.get());
    if (rc == exit_ok) rc = out.commit(dest);
    if (rc == exit_ok) log.copied(shown, dest, bytes);
  }
  return rc;
}

int copy_into_volume(const fat_context& c, const std::vector<std::string>& sources,
                     const std::string& dest, copy_log& log) {
  std::string target;
  if (!volume_path(c, dest, target)) return exit_usage;
  // Decides whether dest is a directory to put files in or the name of the new file. One source
  // a.txt copied to ::/new makes a file called new, unless new is a directory already; ::/new/ or
  // a second source makes it ::/new/a.txt.
  const bool to_dir = sources.size() > 1 || dest.back() == '/' || volume_is_dir(target);
  for (const auto& src : sources) {
    // Starts again from the target for each source; otherwise the second file's name would be
    // added to the first file's path.
    std::string path = target;
    std::string shown = dest;
    if (to_dir) {
      std::string leaf;
      if (!utf8_to_cp437(base_name(src), leaf)) {
        return fail(
            c.global, exit_usage, status_usage,
            fmt::format("{}: a character is outside code page 437, which FAT names use", src));
      }
      if (path.back() != '/') path += '/';
      path += leaf;
      // Swaps the two-character drive prefix of the engine path for "::" and converts back to
      // UTF-8, so messages show the name as stored: 0:/DIR/A.TXT becomes ::/DIR/A.TXT.
      shown = "::" + cp437_to_utf8(path.c_str() + 2);
    }
    if (const int rc = copy_in(c, src, path, shown, log); rc != exit_ok) return rc;
  }
  return exit_ok;
}

int copy_out_of_volume(const fat_context& c, const std::vector<std::string>& sources,
                       const std::string& dest, copy_log& log) {
  struct stat st {};
  // A destination that does not exist gives false, and then a single source is written under
  // exactly that name.
  const bool to_dir = ::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (sources.size() > 1 && !to_dir) {
    return fail(c.global, exit_usage, status_usage,
                fmt::format("{}: not a directory (copying several files)", dest));
  }
  for (const auto& src : sources) {
    std::string path;
    if (!volume_path(c, src, path)) return exit_usage;
    // Drops the leading "::" before taking the last component, so that ::A.TXT copied into the
    // directory out becomes out/A.TXT.
    const std::string out = to_dir ? dest + "/" + base_name(src.substr(2)) : dest;
    if (const int rc = copy_out(c, path, src, out, log); rc != exit_ok) return rc;
  }
  return exit_ok;
}

int run_cp(const fat_context& c, const std::vector<std::string>& args) {
  const std::string& dest = args.back();
  const std::vector<std::string> sources(args.begin(), args.end() - 1);
  const bool into = is_volume_path(dest);
  for (const auto& s : sources) {
    // Each source must lie on the other side from the destination. Volume to volume and host to
    // host are both refused here, before the image is opened.
    if (is_volume_path(s) == into) {
      return fail(c.global, exit_usage, status_usage,
                  into ? s +
                             ": copies go between the host and the volume; name host files "
                             "to copy into ::" +
                             dest.substr(2)
                       : "copies go between the host and the volume: name the destination "
                         "in the volume as ::PATH, or the sources");
    }
  }
  session s(c);
  if (const int rc = s.open(!into); rc != exit_ok) return rc;
  copy_log log(c);
  int rc =
      into ? copy_into_volume(c, sources, dest, log) : copy_out_of_volume(c, sources, dest, log);
  // Only copies into the volume change the image, so only they need the sync. A sync failure
  // replaces rc, which keeps the JSON success result below from being emitted.
  if (into && rc == exit_ok) rc = s.sync();
  if (rc == exit_ok && c.global.json) emit(result_object(true, status_ok).merge(log.fields()));
  return rc;
}

}  // namespace

void add_cp_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  // Shared ownership keeps the vector alive after this function returns: the parser fills it
  // later, and the callback then reads it.
  auto args = std::make_shared<std::vector<std::string>>();
  auto* cp = fat.add_subcommand("cp", "Copy files into (::DEST) or out of (::SOURCE) the volume");
  // At least two values are required, so run_cp can take the last as the destination and still
  // have a source left.
  cp->add_option("files", *args, "SOURCE... DEST")->required()->expected(2, -1);
  table.add(cp, [c, args] { return run_cp(*c, *args); });
}

}  // namespace zq5::cli::fat
