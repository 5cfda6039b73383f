// SPDX-License-Identifier: Apache-2.0
// zq5 info: a token's device information, decoded: algorithms by name, sizes with units.
#include <fmt/format.h>

#include <string>

#include "capabilities.h"
#include "cli.h"
#include "output.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"
#include "units.h"

namespace zq5::cli {

namespace {

// Reads a token's device information in one call and shows it as a JSON object or as aligned
// lines. run_info opens the connection, fetches the structure, copies its texts and numbers out,
// decodes the algorithm masks, and then takes one of the two output branches. JSON carries raw
// byte counts and masks, while the text form goes through size_text and shows masks only when
// verbose. Both forms use version_text, which does not pad: major 1 and minor 5 give "1.5".
std::string version_text(const VERSION& v) {
  return fmt::format("{}.{}", v.major, v.minor);
}

// Gives both the mask as reported and the decoded names, so a reader of the JSON can still examine
// bits that have no name. The field unknown_bits appears only when there are such bits.
json_object capability_json(std::uint32_t mask, const capability_set& set) {
  json_array names;
  for (const auto& n : set.names) names.str(n);
  json_object object;
  object.num("mask", mask).raw("names", names.text());
  if (set.unknown_bits != 0) object.num("unknown_bits", set.unknown_bits);
  return object;
}

// 10239 prints as "10239 bytes" alone; from 10240 on, the readable form follows in parentheses.
std::string size_text(std::uint64_t bytes) {
  const std::string exact = fmt::format("{} bytes", bytes);
  const std::string readable = byte_size_text(bytes);
  // A rounded figure says something only once the exact one grows long.
  return bytes < 10240 ? exact : fmt::format("{} ({})", exact, readable);
}

// The connection stays open until the function returns, though the token is asked only once, near
// the top.
int run_info(const global_options& options) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  DEVINFO info{};
  const ULONG status = skf().GetDevInfo(c.handle(), &info);
  if (status != SAR_OK) {
    return report_failure(options, "reading the device information of " + c.serial(), status);
  }
  // Tells field_text whether the text is meant for a terminal or for JSON, where json_string does
  // the escaping.
  const bool terminal = !options.json;
  const std::string manufacturer =
      field_text(info.Manufacturer, sizeof info.Manufacturer, terminal);
  const std::string issuer = field_text(info.Issuer, sizeof info.Issuer, terminal);
  const std::string label = field_text(info.Label, sizeof info.Label, terminal);
  const std::string serial = field_text(info.SerialNumber, sizeof info.SerialNumber, terminal);
  // DEVINFO is packed: copy its numbers out before anything binds references to them.
  const ULONG sym = info.AlgSymCap, asym = info.AlgAsymCap, hash = info.AlgHashCap,
              auth = info.DevAuthAlgId, total = info.TotalSpace, free_space = info.FreeSpace,
              max_ecc = info.MaxECCBufferSize, max_buffer = info.MaxBufferSize;
  // Decoded before the branch, since both output forms need the results.
  const capability_set symmetric = decode_symmetric(sym);
  const capability_set asymmetric = decode_asymmetric(asym);
  const capability_set hashes = decode_hash(hash);
  const algorithm_description auth_alg = describe_algorithm(auth);
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("serial", serial)
             .str("label", label)
             .str("manufacturer", manufacturer)
             .str("issuer", issuer)
             .str("version", version_text(info.Version))
             .str("hw_version", version_text(info.HWVersion))
             .str("firmware_version", version_text(info.FirmwareVersion))
             .raw("symmetric", capability_json(sym, symmetric).text())
             .raw("asymmetric", capability_json(asym, asymmetric).text())
             .raw("hash", capability_json(hash, hashes).text())
             .raw("dev_auth_alg", json_object().num("id", auth).str("name", auth_alg.name).text())
             .num("total_space_bytes", total)
             .num("free_space_bytes", free_space)
             .num("max_buffer_bytes", max_buffer)
             .num("max_ecc_buffer_bytes", max_ecc));
    return exit_ok;
  }
  // The names are padded to 19 columns; the longest, "Structure version", has 17 characters, so at
  // least two spaces separate it from its value. A longer name needs a wider column.
  const auto line = [](const char* name, const std::string& value) {
    fmt::print("{:<19}{}\n", name, value);
  };
  // Empty unless verbose, so it can be appended without a condition: a mask of 0x401 adds "
  // [0x00000401]".
  const auto mask = [&options](std::uint32_t m) {
    return options.verbose ? fmt::format(" [0x{:08X}]", m) : std::string();
  };
  line("Serial number", serial);
  line("Label", label);
  line("Manufacturer", manufacturer);
  line("Issuer", issuer);
  line("Firmware version", version_text(info.FirmwareVersion));
  line("Hardware version", version_text(info.HWVersion));
  line("Structure version", version_text(info.Version));
  line("Symmetric", symmetric.text + mask(sym));
  line("Asymmetric", asymmetric.text + mask(asym));
  line("Hash", hashes.text + mask(hash));
  line("Device auth", auth_alg.text + mask(auth));
  line("Total space", size_text(total));
  line("Free space", size_text(free_space));
  line("Max buffer", size_text(max_buffer));
  line("Max ECC buffer", size_text(max_ecc));
  return exit_ok;
}

}  // namespace

// The action holds a reference to the options and reads them when the command runs, so they must
// outlive the table.
void add_info_command(CLI::App& app, command_table& table, const global_options& options) {
  auto* info = app.add_subcommand("info", "Show a token's device information");
  table.add(info, [&options] { return run_info(options); });
}

}  // namespace zq5::cli
