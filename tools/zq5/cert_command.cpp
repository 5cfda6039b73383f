// SPDX-License-Identifier: Apache-2.0
// zq5 cert: the certificates of a container, in its signing or exchange slot. import (PEM or
// DER, from a file or stdin), export (PEM, or DER with --der, to a file or stdout), delete;
// import and delete verify the user PIN first.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "container_access.h"
#include "output.h"
#include "pem.h"
#include "skf_library.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// The largest certificate the library exports.
constexpr std::size_t k_max_certificate = 16384;
// A PEM text of the largest certificate, with room for its lines and labels.
constexpr std::size_t k_max_input = 4 * k_max_certificate;
constexpr std::string_view k_pem_label = "CERTIFICATE";
// Input holding this line is PEM; anything else is taken as DER.
constexpr std::string_view k_pem_begin = "-----BEGIN CERTIFICATE-----";

// Adds the slot and the file to the container's own request. An empty path means stdin for import
// and stdout for export; der is set by export's flag alone.
struct cert_request : container_request {
  std::string slot = "sign";
  std::string path;
  bool der = false;
};

// Anything but "sign" selects the exchange slot, so this relies on the parser having limited the
// slot to its two words.
BOOL sign_flag(const cert_request& r) {
  return r.slot == "sign" ? TRUE : FALSE;
}

// Builds the operation's name for failure messages, for example: importing the signing certificate
// of "c1" in "app1" on the token's serial number. The verb has to be in its -ing form to fit.
std::string what(const container_session& s, const cert_request& r, const std::string& verb) {
  return fmt::format("{} the {} certificate of \"{}\" in \"{}\" on {}", verb,
                     r.slot == "sign" ? "signing" : "exchange", r.container, r.application,
                     s.serial());
}

int run_import(const global_options& options, cert_request& r) {
  std::vector<std::uint8_t> input;
  int exit = exit_ok;
  // On failure read_input leaves the code to return in exit. The limit is 65536 bytes, wider than
  // a certificate may be, because the input may be PEM and its encoding is longer than the DER
  // inside.
  if (!read_input(options, r.path, k_max_input, input, exit)) return exit;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::vector<std::uint8_t> der;
  // The line is looked for anywhere, not just at the start, so a PEM file with explanatory text
  // before the certificate is still recognized.
  if (text.find(k_pem_begin) != std::string_view::npos) {
    std::optional<std::vector<std::uint8_t>> decoded = pem_decode(k_pem_label, text);
    if (!decoded) {
      return fail(options, exit_usage, status_usage, "the PEM certificate is not readable");
    }
    der = std::move(*decoded);
  } else {
    // Takes over the buffer without copying; input, and the text view of it, are not to be used
    // after this.
    der = std::move(input);
  }
  // Applies to the decoded bytes, whichever form came in. Raw DER of 20000 bytes gets past the
  // input limit and is refused here, as is an empty input, before the token is opened.
  if (der.empty() || der.size() > k_max_certificate) {
    return fail(options, exit_usage, status_usage, "a certificate is 1 to 16384 bytes");
  }
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  // The container is opened within the session, so it is declared second and destroyed first.
  const open_container c(options, s, r);
  if (c.handle() == nullptr) return c.exit();
  const ULONG status =
      skf().ImportCertificate(c.handle(), sign_flag(r), der.data(), static_cast<ULONG>(der.size()));
  if (status != SAR_OK) return report_failure(options, what(s, r, "importing"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("container", r.container)
             .str("slot", r.slot)
             .num("bytes", der.size()));
  } else {
    success_line(options,
                 fmt::format("{} bytes imported as the {} certificate of \"{}\"", der.size(),
                             r.slot == "sign" ? "signing" : "exchange", r.container));
  }
  return exit_ok;
}

int run_export(const global_options& options, cert_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  const open_container c(options, s, r);
  if (c.handle() == nullptr) return c.exit();
  ULONG length = 0;
  // The null buffer asks only for the length. If that fails, der stays empty, the second call is
  // skipped, and the one check below reports either failure.
  ULONG status = skf().ExportCertificate(c.handle(), sign_flag(r), nullptr, &length);
  std::vector<std::uint8_t> der(length);
  if (status == SAR_OK)
    status = skf().ExportCertificate(c.handle(), sign_flag(r), der.data(), &length);
  if (status != SAR_OK) return report_failure(options, what(s, r, "exporting"), status);
  // The second call may give a shorter length than the query did. Cutting the buffer to it keeps
  // trailing zero bytes out of the output; the minimum keeps resize from adding any.
  der.resize(std::min<std::size_t>(length, der.size()));
  std::vector<std::uint8_t> out;
  if (r.der) {
    out = der;
  } else {
    const std::string pem = pem_encode(k_pem_label, der);
    out.assign(pem.begin(), pem.end());
  }
  // "-" names stdout as well as leaving the option out does.
  const bool to_stdout = r.path.empty() || r.path == "-";
  // JSON on stdout carries the certificate itself as PEM text.
  if (to_stdout && options.json) {
    // --der has no effect in this branch, since raw bytes cannot stand in a JSON string. The bytes
    // field counts the DER, not the longer PEM text.
    emit(result_object(true, "SAR_OK")
             .str("container", r.container)
             .str("slot", r.slot)
             .num("bytes", der.size())
             .str("pem", pem_encode(k_pem_label, der)));
    return exit_ok;
  }
  int exit = exit_ok;
  if (!write_output(options, r.path, out, exit)) return exit;
  // When the certificate itself went to stdout, no result line follows, so that a pipe receives
  // the certificate alone.
  if (!to_stdout) {
    if (options.json) {
      emit(result_object(true, "SAR_OK").str("container", r.container).num("bytes", der.size()));
    } else {
      // Counts DER bytes here too, so for PEM the number is smaller than the size of the file
      // written.
      success_line(options, fmt::format("{} certificate bytes written to {}", der.size(), r.path));
    }
  }
  return exit_ok;
}

int run_delete(const global_options& options, cert_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  const open_container c(options, s, r);
  if (c.handle() == nullptr) return c.exit();
  // Removes the certificate of the chosen slot only; the other slot is not named in the call.
  const ULONG status = skf().DeleteCertificate(c.handle(), sign_flag(r));
  if (status != SAR_OK) return report_failure(options, what(s, r, "deleting"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("container", r.container).str("slot", r.slot));
  } else {
    success_line(options, fmt::format("{} certificate of \"{}\" deleted",
                                      r.slot == "sign" ? "signing" : "exchange", r.container));
  }
  return exit_ok;
}

// Adds the slot option to what container_command sets up. The options are bound to fields of r, so
// r must live until the command line has been parsed and the command has run.
CLI::App* cert_command(CLI::App& group, const char* name, const char* help, cert_request& r) {
  auto* command = container_command(group, name, help, r, true);
  command->add_option("--slot", r.slot, "The signing or the exchange certificate: sign, exchange")
      ->check(CLI::IsMember({"sign", "exchange"}))
      ->capture_default_str();
  return command;
}

}  // namespace

// Unlike a request shared by a whole group, each command gets its own here.
void add_cert_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group = app.add_subcommand("cert", "Certificates of a container: import, export, delete");
  auto r = std::make_shared<cert_request>();
  auto* import = cert_command(
      *group, "import", "Import a PEM or DER certificate from -i FILE or stdin (user PIN)", *r);
  import->add_option("-i,--input", r->path, "Read from this file instead of stdin");
  table.add(import, [&options, r] { return run_import(options, *r); });

  // Only the local pointer moves on to a new request. The import action keeps its copy of the
  // pointer, so the request its options write to stays alive.
  r = std::make_shared<cert_request>();
  auto* exp = cert_command(*group, "export",
                           "Export a certificate as PEM (or --der) to stdout or -o FILE", *r);
  exp->add_option("-o,--output", r->path, "Write to this file (mode 0600) instead of stdout");
  exp->add_flag("--der", r->der, "Write DER instead of PEM");
  table.add(exp, [&options, r] { return run_export(options, *r); });

  r = std::make_shared<cert_request>();
  auto* remove = cert_command(*group, "delete", "Delete a certificate (user PIN)", *r);
  table.add(remove, [&options, r] { return run_delete(options, *r); });
}

}  // namespace zq5::cli
