// SPDX-License-Identifier: Apache-2.0
// zq5 fat against mtools: whole commands on fresh copies of the same image in the same run,
// the order of the two tools alternating from one iteration to the next. Each row reports both
// times, ratio = zq5 time / mtools time (below 1: zq5 is faster), and zq5's device traffic per
// operation (per file; the whole copy for the 64 MiB rows): sectors read and written, read and
// write requests. After a row the results of the two tools are compared through mtools and
// fsck.fat: the same names, sizes and file hashes, and no complaint about either volume.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kMtools = "/usr/bin/";
const std::string kFsck = "/sbin/fsck.fat";

struct command {
  command(std::vector<std::string> a, fs::path d = {}) : argv(std::move(a)), cwd(std::move(d)) {}
  std::vector<std::string> argv;
  fs::path cwd;  // empty: the bench's own
};

struct outcome {
  double seconds = -1;   // below 0: the command failed
  bool stopped = false;  // killed at its time limit; seconds is the limit
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a command with its output in files under dir; the wall time of the whole process. With a
// limit (seconds) the command is killed when it runs longer.
outcome run(const command& c, const fs::path& dir, double limit = 0) {
  std::vector<char*> args;
  for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, c.cwd.c_str());
  outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return o;
  int status = 0;
  if (limit <= 0) {
    waitpid(pid, &status, 0);
  } else {
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        o.stopped = true;
        o.seconds = limit;
        return o;
      }
      usleep(2000);
    }
  }
  const auto end = std::chrono::steady_clock::now();
  o.out = slurp(out);
  o.err = slurp(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    o.seconds = std::chrono::duration<double>(end - start).count();
  } else {
    std::fprintf(stderr, "command failed: %s ...: %s\n", c.argv[0].c_str(), o.err.c_str());
  }
  return o;
}

[[gnu::format(printf, 1, 2)]] std::string fmt(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char ch : bytes) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// The files of a volume as mtools reads them: path -> size and hash (directories: "dir").
std::map<std::string, std::string> contents(const fs::path& image, const fs::path& scratch) {
  std::map<std::string, std::string> out;
  const auto listed = run({{kMtools + "mdir", "-/", "-b", "-i", image.string(), "::/"}}, scratch);
  if (listed.seconds < 0) return {{"", "unreadable"}};
  const fs::path tree = scratch / "tree";
  fs::remove_all(tree);
  fs::create_directory(tree);
  if (run({{kMtools + "mcopy", "-s", "-n", "-i", image.string(), "::/", tree.string() + "/"}},
          scratch)
          .seconds < 0) {
    return {{"", "not copied out"}};
  }
  std::size_t at = 0;
  while (at < listed.out.size()) {
    std::size_t end = listed.out.find('\n', at);
    if (end == std::string::npos) end = listed.out.size();
    std::string path = listed.out.substr(at, end - at);
    at = end + 1;
    if (path.rfind("::/", 0) != 0) continue;
    path.erase(0, 3);
    if (!path.empty() && path.back() == '/') {
      out[path] = "dir";
      continue;
    }
    const std::string bytes = slurp(tree / path);
    out[path] = std::to_string(bytes.size()) + ":" + std::to_string(fnv1a(bytes));
  }
  fs::remove_all(tree);
  return out;
}

// "" when both volumes hold the same files and fsck.fat finds nothing wrong with either.
std::string compare_volumes(const fs::path& zq5_image, const fs::path& mtools_image,
                            const fs::path& scratch) {
  for (const auto& image : {zq5_image, mtools_image}) {
    const auto checked = run({{kFsck, "-n", image.string()}}, scratch);
    if (checked.seconds < 0) return "fsck.fat complains about " + image.filename().string();
  }
  const auto a = contents(zq5_image, scratch);
  const auto b = contents(mtools_image, scratch);
  if (a == b) return "";
  for (const auto& [path, what] : a) {
    const auto it = b.find(path);
    if (it == b.end()) return "only zq5 made " + path;
    if (it->second != what) return "different: " + path;
  }
  return "only mtools made " + b.begin()->first;
}

struct workspace {
  fs::path dir;
  fs::path blank;     // made by mkfs.fat, with an empty directory ::/d
  fs::path big;       // 64 MiB host file
  fs::path with_big;  // blank + ::/big.bin
  fs::path short_dir, long_dir, distinct_dir, prefix_dir;  // host files to copy in
  std::vector<std::string> short_names, long_names, distinct_names, prefix_names;
  fs::path with_short;  // blank + the 1000 8.3 names in ::/d
  fs::path with_long;   // blank + the 1000 long names in ::/d

  workspace() {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char templ[] = "/tmp/zq5-fat-bench-XXXXXX";
    dir = mkdtemp(templ);
    blank = dir / "blank.img";
    run({{"/sbin/mkfs.fat", "-C", "-F", "32", blank.string(), "131072"}}, dir);
    run({{kMtools + "mmd", "-i", blank.string(), "::/d"}}, dir);
    big = dir / "big.bin";
    {
      std::vector<char> chunk(1 << 20);
      std::uint32_t x = 1;
      for (auto& c : chunk) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
      }
      std::ofstream out(big, std::ios::binary);
      for (int i = 0; i < 64; ++i) {
        chunk[0] = static_cast<char>(i);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    short_dir = make_files(
        "s", 1000, [](int i) { return fmt("F%04d.TXT", i); }, short_names);
    long_dir = make_files(
        "l", 1000,
        [](int i) {
          return fmt("a very long common prefix shared by every file name %04d.txt", i);
        },
        long_names);
    // Names that differ from their first characters on, short enough for two long-name entries
    // each, so that 20,000 of them fit in one directory.
    distinct_dir = make_files(
        "x", 20000,
        [](int i) { return fmt("%08x file name.txt", static_cast<unsigned>(i) * 2654435761u); },
        distinct_names);
    prefix_dir = make_files(
        "p", 5000, [](int i) { return fmt("long name prefix %05d.txt", i); }, prefix_names);
    with_big = fresh("with_big.img");
    run({{kMtools + "mcopy", "-i", with_big.string(), big.string(), "::/big.bin"}}, dir);
    with_short = populate("with_short.img", short_dir, short_names);
    with_long = populate("with_long.img", long_dir, long_names);
  }
  ~workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path make_files(const std::string& sub, int count,
                      const std::function<std::string(int)>& name,
                      std::vector<std::string>& names) const {
    const fs::path d = dir / sub;
    fs::create_directory(d);
    for (int i = 0; i < count; ++i) {
      names.push_back(name(i));
      std::ofstream(d / names.back()) << "contents of file " << i << "\n";
    }
    return d;
  }
  fs::path fresh(const std::string& name, const fs::path& from = {}) const {
    const fs::path p = dir / name;
    fs::copy_file(from.empty() ? blank : from, p, fs::copy_options::overwrite_existing);
    return p;
  }
  fs::path populate(const std::string& name, const fs::path& from,
                    const std::vector<std::string>& names) const {
    const fs::path image = fresh(name);
    std::vector<std::string> argv = {kMtools + "mcopy", "-i", image.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    argv.push_back("::/d/");
    run({argv, from}, dir);
    return image;
  }
};

workspace& ws() {
  static workspace w;
  return w;
}

enum class tool { zq5, mtools };

// A row: the command of each tool on a fresh copy of `source`, and what to compare afterwards.
struct row {
  using maker = std::function<command(tool, const std::string& image)>;
  row(fs::path s, double ops, maker m)
      : source(std::move(s)), operations(ops), make(std::move(m)) {}
  fs::path source;
  double operations;  // per command, for the per-operation traffic
  std::function<command(tool, const std::string& image)> make;
  // "" when the two results agree; by default the two volumes are compared.
  std::function<std::string(const outcome& z, const outcome& m)> verify;
  // mtools is stopped after this many seconds (0: never); the ratio is then an upper bound and
  // zq5's volume is compared with the host files it was given instead.
  double mtools_limit = 0;
  std::function<std::map<std::string, std::string>()> expected;
  // zq5 ends a command that wrote with an fsync of the image; mtools leaves the data to the
  // host's write-back. For a row that writes, mtools' command is followed by coreutils'
  // `sync FILE` (an fsync of the image), so that both end with the volume on the disk.
  bool writes = true;
};

// `sh -c`: the command, then an fsync of the image when it succeeded.
command then_sync(const command& c, const std::string& image) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "image=$1; shift; \"$@\" && exec sync -- \"$image\"", "sh", image};
  argv.insert(argv.end(), c.argv.begin(), c.argv.end());
  return {argv, c.cwd};
}

struct traffic {
  double sectors_read = 0, sectors_written = 0, read_requests = 0, write_requests = 0;
};

bool parse_traffic(const std::string& err, traffic& t) {
  const std::size_t at = err.find("io: ");
  unsigned long long r = 0, w = 0, rr = 0, wr = 0;
  if (at == std::string::npos ||
      std::sscanf(err.c_str() + at,
                  "io: sectors read %llu, sectors written %llu, read requests %llu, write "
                  "requests %llu",
                  &r, &w, &rr, &wr) != 4) {
    return false;
  }
  t = {double(r), double(w), double(rr), double(wr)};
  return true;
}

// Per iteration each tool runs once on its own fresh copy; the tool that goes first alternates.
// A warm-up run of each tool comes first, untimed.
// Before each timed command the dirty pages of earlier runs and of the fresh copy go to the
// disk, outside the timed region: otherwise their write-back lands inside whichever command
// runs next.
void compare(benchmark::State& state, const row& r) {
  double totals[2] = {0, 0};
  outcome last[2];
  traffic t;
  bool first_mtools = true;
  bool stopped = false;
  // One untimed run of each tool first: the first run of a row pays for cold caches (the
  // program, a new output file's first allocation), whichever tool it is.
  if (r.mtools_limit == 0) {
    for (tool which : {tool::mtools, tool::zq5}) {
      const fs::path image = ws().fresh(which == tool::zq5 ? "z.img" : "m.img", r.source);
      sync();
      command c = r.make(which, image.string());
      if (which == tool::mtools && r.writes) c = then_sync(c, image.string());
      if (run(c, ws().dir).seconds < 0) {
        state.SkipWithError("a command failed");
        return;
      }
    }
  }
  for (auto _ : state) {
    for (tool which : first_mtools ? std::vector<tool>{tool::mtools, tool::zq5}
                                   : std::vector<tool>{tool::zq5, tool::mtools}) {
      const int k = which == tool::zq5 ? 0 : 1;
      const fs::path image = ws().fresh(k == 0 ? "z.img" : "m.img", r.source);
      command c = r.make(which, image.string());
      // A stopped command must be the process itself (the kill would miss a shell's child).
      if (which == tool::mtools && r.writes && r.mtools_limit == 0) {
        c = then_sync(c, image.string());
      }
      sync();
      last[k] = run(c, ws().dir, which == tool::mtools ? r.mtools_limit : 0);
      stopped = stopped || last[k].stopped;
      if (last[k].seconds < 0) {
        state.SkipWithError("a command failed");
        return;
      }
      totals[k] += last[k].seconds;
    }
    first_mtools = !first_mtools;
    if (!parse_traffic(last[0].err, t)) {
      state.SkipWithError("zq5 reported no device traffic");
      return;
    }
    state.SetIterationTime(last[0].seconds);
  }
  std::string differs;
  if (stopped) {
    differs = r.expected && contents(ws().dir / "z.img", ws().dir) == r.expected()
                  ? ""
                  : "zq5's volume does not hold the files given";
  } else {
    differs = r.verify ? r.verify(last[0], last[1])
                       : compare_volumes(ws().dir / "z.img", ws().dir / "m.img", ws().dir);
  }
  if (!differs.empty()) {
    state.SkipWithError(("results differ: " + differs).c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zq5_s"] = totals[0] / n;
  state.counters["mtools_s"] = totals[1] / n;
  state.counters["ratio"] = totals[0] / totals[1];
  state.counters["mtools_stopped"] = stopped ? 1 : 0;
  state.counters["rd_sect/op"] = t.sectors_read / r.operations;
  state.counters["wr_sect/op"] = t.sectors_written / r.operations;
  state.counters["rd_req/op"] = t.read_requests / r.operations;
  state.counters["wr_req/op"] = t.write_requests / r.operations;
}

// -q: mtools says nothing on success either, and a line per file copied is work it does not do.
command zq5_command(const std::string& image, std::vector<std::string> args, fs::path cwd = {}) {
  std::vector<std::string> argv = {ZQ5_CLI, "fat", "-q", "--io-stats", "--image", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv, std::move(cwd)};
}

command mtools_command(const std::string& program, const std::string& image,
                       std::vector<std::string> args, fs::path cwd = {}) {
  std::vector<std::string> argv = {kMtools + program, "-i", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv, std::move(cwd)};
}

// The synced row holds both tools to the same promise (see `row::writes`); the second row times
// both without it (zq5 --no-sync, mcopy alone).
void copy_in_64mib(benchmark::State& state, bool durable) {
  const std::string big = ws().big.string();
  row r{ws().blank, 1, [big, durable](tool t, const std::string& img) {
          if (t == tool::mtools) return mtools_command("mcopy", img, {big, "::/big.bin"});
          command c = zq5_command(img, {"cp", big, "::/big.bin"});
          if (!durable) c.argv.insert(c.argv.begin() + 2, "--no-sync");
          return c;
        }};
  r.writes = durable;
  compare(state, r);
}
void copy_in_64mib_synced(benchmark::State& s) {
  copy_in_64mib(s, true);
}
void copy_in_64mib_no_sync(benchmark::State& s) {
  copy_in_64mib(s, false);
}

void copy_out_64mib(benchmark::State& state) {
  const std::string out_z = (ws().dir / "out_z.bin").string();
  const std::string out_m = (ws().dir / "out_m.bin").string();
  row r{ws().with_big, 1, [=](tool t, const std::string& img) {
          fs::remove(t == tool::zq5 ? out_z : out_m);
          return t == tool::zq5 ? zq5_command(img, {"cp", "::/big.bin", out_z})
                                : mtools_command("mcopy", img, {"-n", "::/big.bin", out_m});
        }};
  r.writes = false;
  r.verify = [=](const outcome&, const outcome&) {
    const std::string source = slurp(ws().big);
    return slurp(out_z) == source && slurp(out_m) == source ? "" : "copies differ from the file";
  };
  compare(state, r);
}

// Copies the named host files into ::/d/.
row create_row(const std::vector<std::string>& names, const fs::path& from) {
  row r{ws().blank, static_cast<double>(names.size()),
        [&names, from](tool t, const std::string& img) {
          std::vector<std::string> args = names;
          args.push_back("::/d/");
          if (t == tool::zq5) {
            args.insert(args.begin(), "cp");
            return zq5_command(img, args, from);
          }
          return mtools_command("mcopy", img, args, from);
        }};
  r.expected = [&names, from] {
    std::map<std::string, std::string> files = {{"d/", "dir"}};
    for (const auto& n : names) {
      const std::string bytes = slurp(from / n);
      files["d/" + n] = std::to_string(bytes.size()) + ":" + std::to_string(fnv1a(bytes));
    }
    return files;
  };
  return r;
}

void list_1000(benchmark::State& state, bool long_names) {
  const auto& names = long_names ? ws().long_names : ws().short_names;
  row r{long_names ? ws().with_long : ws().with_short, 1000, [](tool t, const std::string& img) {
          return t == tool::zq5 ? zq5_command(img, {"ls", "::/d"})
                                : mtools_command("mdir", img, {"::/d"});
        }};
  r.writes = false;
  r.verify = [&names, long_names](const outcome& z, const outcome& m) -> std::string {
    for (const auto& n : names) {
      if (z.out.find(n) == std::string::npos) return "zq5 did not list " + n;
      // mdir shows an 8.3 name as its padded fields, "F0001    TXT".
      const std::size_t dot = n.find('.');
      const std::string shown =
          long_names ? n : n.substr(0, dot) + std::string(9 - dot, ' ') + n.substr(dot + 1);
      if (m.out.find(shown) == std::string::npos) return "mtools did not list " + n;
    }
    return "";
  };
  compare(state, r);
}

void delete_1000(benchmark::State& state, bool long_names) {
  std::vector<std::string> targets;
  for (const auto& n : long_names ? ws().long_names : ws().short_names) {
    targets.push_back("::/d/" + n);
  }
  compare(state, {long_names ? ws().with_long : ws().with_short, 1000,
                  [targets](tool t, const std::string& img) {
                    if (t == tool::mtools) return mtools_command("mdel", img, targets);
                    std::vector<std::string> args = targets;
                    args.insert(args.begin(), "rm");
                    return zq5_command(img, args);
                  }});
}

void create_1000_short(benchmark::State& s) {
  compare(s, create_row(ws().short_names, ws().short_dir));
}
void create_1000_long(benchmark::State& s) {
  compare(s, create_row(ws().long_names, ws().long_dir));
}
void list_1000_short(benchmark::State& s) {
  list_1000(s, false);
}
void list_1000_long(benchmark::State& s) {
  list_1000(s, true);
}
void delete_1000_short(benchmark::State& s) {
  delete_1000(s, false);
}
void delete_1000_long(benchmark::State& s) {
  delete_1000(s, true);
}
void create_distinct_long(benchmark::State& s) {
  static std::vector<std::string> names;
  names.assign(ws().distinct_names.begin(), ws().distinct_names.begin() + s.range(0));
  compare(s, create_row(names, ws().distinct_dir));
}
// mcopy needs about an hour for these names (each alias search walks every earlier alias): it
// is stopped after a minute.
void create_5000_shared_prefix(benchmark::State& s) {
  row r = create_row(ws().prefix_names, ws().prefix_dir);
  r.mtools_limit = 60;
  compare(s, r);
}

}  // namespace

BENCHMARK(copy_in_64mib_synced)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_in_64mib_no_sync)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_out_64mib)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(create_1000_short)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(create_1000_long)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(list_1000_short)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(list_1000_long)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1000_short)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1000_long)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
// The small row is short enough for run-to-run noise to swing its ratio: more iterations.
BENCHMARK(create_distinct_long)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(create_distinct_long)
    ->Arg(5000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(create_5000_shared_prefix)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
