// SPDX-License-Identifier: Apache-2.0
// zq5 transmit: one raw command APDU, and the answer with its status word in words. A status
// word other than 9000 is the token refusing the command, and the command fails with exit 1.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "status_names.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// The largest answer of an extended-length APDU, and its status word.
constexpr std::size_t k_max_answer = 65536 + 2;

// Parses the APDU before loading the library or touching a token, so a typing mistake costs no
// token access. After that there are two kinds of failure: the library could not deliver the
// command (report_failure), or the token answered with a status word other than 9000, in which
// case the answer is still printed in full.
int run_transmit(const global_options& options, const std::string& apdu_hex) {
  const auto command = parse_hex(apdu_hex);
  if (!command || command->size() < 4) {
    return fail(options, exit_usage, status_usage,
                "give the command APDU in hex, at least 4 bytes (CLA INS P1 P2)");
  }
  if (!require_library(options)) return exit_failed;
  // A raw command may alter the token, so it counts as a change: with several tokens present and
  // no -d, the connection is refused instead of picking the first.
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  std::vector<std::uint8_t> bytes = *command;
  std::vector<std::uint8_t> answer(k_max_answer);
  // In: the room in answer. Out: the bytes the token sent, status word included.
  ULONG length = static_cast<ULONG>(answer.size());
  const ULONG status = skf().Transmit(c.handle(), bytes.data(), static_cast<ULONG>(bytes.size()),
                                      answer.data(), &length);
  if (status != SAR_OK)
    return report_failure(options, "sending the command to " + c.serial(), status);
  // Must come before the lines below: with fewer than two bytes, length - 2 would wrap around to a
  // huge unsigned value.
  if (length < 2 || length > answer.size()) {
    return fail(options, exit_failed, "ZQ5_BAD_ANSWER",
                fmt::format("{} answered {} bytes: no status word", c.serial(), length));
  }
  // The last two bytes, high byte first: 6D 00 gives 0x6D00. What precedes them is data and may be
  // empty.
  const unsigned sw = static_cast<unsigned>(answer[length - 2]) << 8 | answer[length - 1];
  const std::string data = hex(answer.data(), length - 2);
  const status_description word = describe_status_word(sw);
  const bool ok = sw == 0x9000;
  const std::string refusal =
      ok ? std::string()
         : fmt::format("{} refused the command: {}", c.serial(), status_word_text(sw));
  if (options.json) {
    json_object result = result_object(ok, word.name);
    if (!ok) result.str("message", refusal);
    emit(result.str("serial", c.serial())
             .str("sw", fmt::format("{:04X}", sw))
             .str("meaning", word.meaning)
             .str("data", data));
  } else {
    if (!data.empty()) fmt::print("{}\n", data);
    fmt::print("{}\n", status_word_text(sw));
  }
  if (ok) return exit_ok;
  // Printed in both modes; with --json the same text is also in the result's "message".
  error(refusal);
  return exit_failed;
}

}  // namespace

void add_transmit_command(CLI::App& app, command_table& table, const global_options& options) {
  // Shared with the callback, because the parser fills the string only after this function has
  // returned. options is captured by reference and has to outlive the table.
  auto apdu = std::make_shared<std::string>();
  auto* command = app.add_subcommand("transmit", "Send a raw command APDU (hex) to a token");
  command->add_option("apdu", *apdu, "Command APDU in hex, e.g. 80500000000008")
      ->required()
      ->type_name("APDU");
  table.add(command, [&options, apdu] { return run_transmit(options, *apdu); });
}

}  // namespace zq5::cli
