// SPDX-License-Identifier: Apache-2.0
// zq5 fat against mtools, whole commands on identical fresh image files in the same run.
// Each row reports both times and ratio = zq5 time / mtools time (below 1: zq5 is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s ...\n", argv[0].c_str());
    return -1;
  }
  return std::chrono::duration<double>(end - start).count();
}

struct workspace {
  fs::path dir;
  fs::path blank;     // freshly made by mkfs.fat
  fs::path big;       // 64 MiB host file
  fs::path with_big;  // blank + the big file
  std::vector<std::string> short_names;
  std::vector<std::string> long_names;
  fs::path with_short;  // blank + 1000 files with 8.3 names in ::/d
  fs::path with_long;   // blank + 1000 files with long names in ::/d

  workspace() {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char templ[] = "/tmp/zq5-fat-bench-XXXXXX";
    dir = mkdtemp(templ);
    blank = dir / "blank.img";
    run({"/sbin/mkfs.fat", "-C", "-F", "32", blank.string(), "131072"});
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
    fs::create_directory(dir / "s");
    fs::create_directory(dir / "l");
    for (int i = 0; i < 1000; ++i) {
      char name[128];
      std::snprintf(name, sizeof name, "F%04d.TXT", i);
      short_names.push_back((dir / "s" / name).string());
      std::snprintf(name, sizeof name,
                    "a very long common prefix shared by every file name %04d.txt", i);
      long_names.push_back((dir / "l" / name).string());
    }
    for (const auto& n : short_names) std::ofstream(n) << "small file contents\n";
    for (const auto& n : long_names) std::ofstream(n) << "small file contents\n";
    with_big = fresh("with_big.img");
    run({ZQ5_CLI, "fat", "--image", with_big.string(), "cp", big.string(), "::/big.bin"});
    with_short = fresh("with_short.img");
    populate(with_short, short_names);
    with_long = fresh("with_long.img");
    populate(with_long, long_names);
  }
  ~workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path fresh(const std::string& name, const fs::path& from = {}) const {
    const fs::path p = dir / name;
    fs::copy_file(from.empty() ? blank : from, p, fs::copy_options::overwrite_existing);
    return p;
  }
  void populate(const fs::path& image, const std::vector<std::string>& names) const {
    run({ZQ5_CLI, "fat", "--image", image.string(), "mkdir", "::/d"});
    std::vector<std::string> argv = {ZQ5_CLI, "fat", "--image", image.string(), "cp"};
    argv.insert(argv.end(), names.begin(), names.end());
    argv.push_back("::/d/");
    run(argv);
  }
};

workspace& ws() {
  static workspace w;
  return w;
}

enum class tool { zq5, mtools };

// One row: per iteration, each tool runs once on its own fresh copy of the same image.
// Before each timed command the dirty pages of earlier rows, of the fresh copy and of the
// other tool's run go to the disk, outside the timed region: otherwise their write-back lands
// inside whichever short command runs next.
template <typename Make>
void compare(benchmark::State& state, const fs::path& source, Make make_argv) {
  double zq5_total = 0;
  double mtools_total = 0;
  for (auto _ : state) {
    double t[2] = {0, 0};
    for (tool which : {tool::mtools, tool::zq5}) {
      const fs::path image = ws().fresh(which == tool::zq5 ? "z.img" : "m.img", source);
      fs::remove(ws().dir / "out.bin");
      std::vector<std::string> argv = make_argv(which, image.string());
      sync();
      t[which == tool::zq5 ? 0 : 1] = run(argv);
    }
    if (t[0] < 0 || t[1] < 0) {
      state.SkipWithError("a command failed");
      return;
    }
    state.SetIterationTime(t[0]);
    zq5_total += t[0];
    mtools_total += t[1];
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zq5_s"] = zq5_total / n;
  state.counters["mtools_s"] = mtools_total / n;
  state.counters["ratio"] = zq5_total / mtools_total;
}

std::vector<std::string> in_dir(const std::vector<std::string>& host_names) {
  std::vector<std::string> out;
  for (const auto& n : host_names) out.push_back("::/d/" + fs::path(n).filename().string());
  return out;
}

void copy_in_64mib(benchmark::State& state) {
  compare(state, ws().blank, [](tool t, const std::string& img) {
    if (t == tool::zq5) {
      return std::vector<std::string>{ZQ5_CLI,           "fat",       "--image", img, "cp",
                                      ws().big.string(), "::/big.bin"};
    }
    return std::vector<std::string>{"/usr/bin/mcopy", "-i", img, ws().big.string(), "::/big.bin"};
  });
}

void copy_out_64mib(benchmark::State& state) {
  const std::string out = (ws().dir / "out.bin").string();
  compare(state, ws().with_big, [out](tool t, const std::string& img) {
    if (t == tool::zq5) {
      return std::vector<std::string>{ZQ5_CLI, "fat", "--image", img, "cp", "::/big.bin", out};
    }
    return std::vector<std::string>{"/usr/bin/mcopy", "-n", "-i", img, "::/big.bin", out};
  });
}

void create_1000(benchmark::State& state, bool long_names) {
  const auto& names = long_names ? ws().long_names : ws().short_names;
  // Both start from an image that already has the empty directory.
  static fs::path with_dir;
  if (with_dir.empty()) {
    with_dir = ws().fresh("with_dir.img");
    run({ZQ5_CLI, "fat", "--image", with_dir.string(), "mkdir", "::/d"});
  }
  compare(state, with_dir, [&names](tool t, const std::string& img) {
    std::vector<std::string> argv =
        t == tool::zq5 ? std::vector<std::string>{ZQ5_CLI, "fat", "--image", img, "cp"}
                       : std::vector<std::string>{"/usr/bin/mcopy", "-i", img};
    argv.insert(argv.end(), names.begin(), names.end());
    argv.push_back("::/d/");
    return argv;
  });
}

void list_1000(benchmark::State& state, bool long_names) {
  compare(state, long_names ? ws().with_long : ws().with_short, [](tool t, const std::string& img) {
    if (t == tool::zq5) {
      return std::vector<std::string>{ZQ5_CLI, "fat", "--image", img, "ls", "::/d"};
    }
    return std::vector<std::string>{"/usr/bin/mdir", "-i", img, "::/d"};
  });
}

void delete_1000(benchmark::State& state, bool long_names) {
  const auto targets = in_dir(long_names ? ws().long_names : ws().short_names);
  compare(state, long_names ? ws().with_long : ws().with_short,
          [&targets](tool t, const std::string& img) {
            std::vector<std::string> argv =
                t == tool::zq5 ? std::vector<std::string>{ZQ5_CLI, "fat", "--image", img, "rm"}
                               : std::vector<std::string>{"/usr/bin/mdel", "-i", img};
            argv.insert(argv.end(), targets.begin(), targets.end());
            return argv;
          });
}

void create_1000_short(benchmark::State& s) {
  create_1000(s, false);
}
void create_1000_long(benchmark::State& s) {
  create_1000(s, true);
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

}  // namespace

BENCHMARK(copy_in_64mib)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_out_64mib)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(create_1000_short)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(create_1000_long)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(list_1000_short)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(list_1000_long)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1000_short)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1000_long)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
