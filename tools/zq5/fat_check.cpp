// SPDX-License-Identifier: Apache-2.0
// zq5 fat check [--repair]: what the engine's check found, in words; exit 0 for a clean or
// repaired volume, exit_damaged for damage left in place.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

// Only 1 takes the singular, so zero reads "0 free clusters".
std::string plural(std::uint32_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// One line per kind of damage found.
std::vector<std::string> findings(const sd::fat_check_report& r) {
  std::vector<std::string> lines;
  // Chains and their clusters share one line: 2 chains holding 5 clusters read "2 lost chains that
  // no file or directory reaches (5 clusters)".
  if (r.lost_chains != 0) {
    lines.push_back(fmt::format("{} that no file or directory reaches ({})",
                                plural(r.lost_chains, "lost chain", "lost chains"),
                                plural(r.lost_clusters, "cluster", "clusters")));
  }
  if (r.cross_links != 0) {
    lines.push_back(plural(r.cross_links, "cluster reached from two entries (cross-link)",
                           "clusters reached from two entries (cross-links)"));
  }
  if (r.loops != 0) {
    lines.push_back(plural(r.loops, "chain that comes back on itself (loop)",
                           "chains that come back on themselves (loops)"));
  }
  if (r.bad_links != 0) {
    lines.push_back(plural(r.bad_links, "link to a free, bad or missing cluster",
                           "links to free, bad or missing clusters"));
  }
  if (r.size_mismatches != 0) {
    lines.push_back(plural(r.size_mismatches, "file whose chain does not fit its size",
                           "files whose chains do not fit their sizes"));
  }
  // A flag rather than a count, so it adds a fixed sentence.
  if (r.free_count_wrong) lines.emplace_back("the free cluster count of FSInfo is wrong");
  return lines;
}

// Used for both the JSON message and the final error, so the two agree. The hint is dropped when a
// repair was already asked for.
std::string left_damaged(const std::string& image, bool repair) {
  return fmt::format("{}: the volume is damaged and was left as it was{}", image,
                     repair ? "" : " (--repair fixes it)");
}

// A repaired volume counts as success yet still shows "damaged" as true, since that field tells
// what the check found. The counts are written even when zero, so a reader can rely on the same
// keys each time; only "message" depends on damage being left.
void print_json(const sd::fat_check_report& r, bool repair, const std::string& image) {
  const bool left = r.damaged() && !r.repaired;
  json_object result = result_object(!left, left ? "FAT_DAMAGED" : status_ok);
  if (left) result.str("message", left_damaged(image, repair));
  emit(result.boolean("damaged", r.damaged())
           .boolean("repaired", r.repaired)
           .num("lost_chains", r.lost_chains)
           .num("lost_clusters", r.lost_clusters)
           .num("cross_links", r.cross_links)
           .num("loops", r.loops)
           .num("bad_links", r.bad_links)
           .num("size_mismatches", r.size_mismatches)
           .boolean("free_count_wrong", r.free_count_wrong)
           .num("free_clusters", r.free_clusters)
           .boolean("repair_asked", repair));
}

// Calls the volume clean when findings() returns no line, while the exit code comes from
// damaged(). A new kind of damage in the report therefore needs its line in findings() too, or the
// text and the exit code would disagree.
void print_text(const sd::fat_check_report& r, bool repair, const std::string& image) {
  const std::vector<std::string> found = findings(r);
  if (found.empty()) {
    fmt::print("{}: clean, {}\n", image, plural(r.free_clusters, "free cluster", "free clusters"));
    return;
  }
  fmt::print("{}: damaged:\n", image);
  for (const auto& line : found) fmt::print("  {}\n", line);
  // Three endings for a damaged volume: repaired, repair asked for but not done, and check only.
  // The free cluster count is given in the first and the last.
  if (r.repaired) {
    fmt::print("repaired; {} now\n", plural(r.free_clusters, "free cluster", "free clusters"));
  } else if (repair) {
    fmt::print("not repaired\n");
  } else {
    fmt::print("{} counted in the FAT; run with --repair to fix\n",
               plural(r.free_clusters, "free cluster", "free clusters"));
  }
}

// Opens the volume, runs the engine's check, syncs a repair, prints the report and then picks the
// exit code. An engine failure ends the command before any report, so a report is printed only for
// a check that ran to its end.
int run_check(const fat_context& c, bool repair) {
  session s(c);
  // Opened read-only unless a repair was asked for, so a plain check needs no write access to the
  // image.
  if (const int rc = s.open(!repair); rc != exit_ok) return rc;
  sd::fat_check_report report;
  // Drive 0 is the one the session binds the image to.
  const unsigned r = sd::fat_check(0, repair, report);
  if (r != sd::fat_ok) return engine_error(c, c.fat.image, r);
  // Synced before printing, so "repaired" is not announced when the sync fails; without a repair
  // there is nothing to make durable.
  if (report.repaired) {
    if (const int rc = s.sync(); rc != exit_ok) return rc;
  }
  if (c.global.json) {
    print_json(report, repair, c.fat.image);
  } else {
    print_text(report, repair, c.fat.image);
  }
  // Damage that was repaired exits like a clean volume. Damage left in place adds an error after
  // the report, in text and JSON mode alike, and has its own exit code, so a script can tell it
  // from a check that failed to run.
  if (!report.damaged() || report.repaired) return exit_ok;
  error(left_damaged(c.fat.image, repair));
  return exit_damaged;
}

}  // namespace

void add_check_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  // Shared with the action because the flag is parsed after this function returns; the lambda
  // reads it only when the command runs.
  auto repair = std::make_shared<bool>(false);
  auto* check = fat.add_subcommand(
      "check", "Check the volume: lost chains, cross-links, loops, bad links, sizes, free count");
  check->add_flag("--repair", *repair,
                  "Free lost chains, cut loops and cross-links, fit chains to sizes, rewrite "
                  "the free count");
  table.add(check, [c, repair] { return run_check(*c, *repair); });
}

}  // namespace zq5::cli::fat
