// SPDX-License-Identifier: Apache-2.0
// zq5 key: the key pairs of a container. generate (--type), export (the public key as PEM),
// sign, verify, encrypt (to a PEM public key), decrypt. Each verb works on whatever key the
// container holds (encrypt: on the PEM key's algorithm) through that algorithm's family.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cli.h"
#include "key_family.h"
#include "output.h"
#include "pem.h"
#include "skf_library.h"
#include "token_select.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// Registers the verbs of the key group and carries each one from parsed options to a call on a key
// family. Parsing fills a key_request that belongs to one verb, and the callback put in the
// command table reads it later. Most verbs go through run_verb, which opens the session and the
// container, finds the family and calls the chosen member function. Encrypt takes its family from
// the PEM key and needs a token but no container, while import goes to its own function. The
// functions after the unnamed namespace are helpers for the families: digests made on the token,
// file output and success reports.
constexpr std::size_t k_max_pem = 16384;
// The data a digest command carries at a time.
constexpr ULONG k_digest_piece = 1024;
// Compared with the type that GetContainerInfo gives back; family_of treats every other value as a
// container without a key pair.
constexpr BYTE k_type_rsa = 1;
constexpr BYTE k_type_sm2 = 2;
// The algorithm identifier inside an RSA SubjectPublicKeyInfo: rsaEncryption.
constexpr std::uint8_t k_rsa_oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x01, 0x01};
// ... and the SM2 curve's in an EC one.
constexpr std::uint8_t k_sm2_oid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// A plain byte search, with no parsing of the DER. The patterns start with the tag and length
// bytes of the identifier (06 09 or 06 08), so a match covers the whole encoded element and not
// just its value.
bool contains(std::span<const std::uint8_t> der, std::span<const std::uint8_t> oid) {
  return std::search(der.begin(), der.end(), oid.begin(), oid.end()) != der.end();
}

// The family of the container's keys: its type, or the one --type asks for when generating.
const key_family* family_of(const key_context& k, bool generating, int& exit) {
  // A container about to get its key pair may hold none yet, so the request decides and the token
  // is not asked. Both rsa1024 and rsa2048 lead to the RSA family; the size stays in request.type.
  if (generating) return k.request.type == "sm2" ? &sm2_family() : &rsa_family();
  // The call fills five outputs, but only the type is used here. A null return means that the
  // failure is already reported and exit is set; on success exit is left alone.
  BYTE type = 0;
  ULONG first = 0;
  ULONG second = 0;
  BYTE first_flag = 0;
  BYTE second_flag = 0;
  const ULONG status =
      skf().GetContainerInfo(k.container, &type, &first, &second, &first_flag, &second_flag);
  if (status != SAR_OK) {
    exit = report_failure(k.options, fmt::format("reading the type of \"{}\"", k.request.container),
                          status);
    return nullptr;
  }
  if (type == k_type_sm2) return &sm2_family();
  if (type == k_type_rsa) return &rsa_family();
  exit = fail(k.options, exit_failed, "ZQ5_NO_KEY",
              fmt::format("the container \"{}\" holds no key pair", k.request.container));
  return nullptr;
}

using verb = int (key_family::*)(const key_context&) const;

// Each step depends on the one before: library, session, container, family, action. A step that
// fails hands back its own exit code and the later ones do not run. The locals are destroyed in
// reverse order, so the container goes before the session it was opened in.
int run_verb(const global_options& options, key_request& r, verb action, token_access access,
             bool generating) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, access);
  if (!s.ok()) return s.exit();
  const open_container c(options, s, r);
  if (c.handle() == nullptr) return c.exit();
  // Holds references to the locals above and to the request, so it is good only for the duration
  // of the action; a family must not keep it.
  const key_context k{options, r, s, c.handle()};
  int exit = exit_ok;
  const key_family* family = family_of(k, generating, exit);
  if (family == nullptr) return exit;
  return (family->*action)(k);
}

// The key file is read and recognised before the library or the token is touched, so a wrong file
// is a usage error even with no token plugged in.
int run_encrypt(const global_options& options, key_request& r) {
  std::vector<std::uint8_t> pem;
  int exit = exit_ok;
  if (!read_key_input(options, r.key, k_max_pem, pem, exit)) return exit;
  const auto der = pem_decode(
      "PUBLIC KEY", std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  if (!der)
    return fail(options, exit_usage, status_usage, "the public key is not a PEM PUBLIC KEY");
  // SM2 is looked for first, then RSA; a key with neither identifier leaves family null and is
  // refused below.
  const key_family* family = contains(*der, k_sm2_oid)   ? &sm2_family()
                             : contains(*der, k_rsa_oid) ? &rsa_family()
                                                         : nullptr;
  if (family == nullptr)
    return fail(options, exit_usage, status_usage, "the public key is neither SM2 nor RSA");
  if (!require_library(options)) return exit_failed;
  const token_connection connection(options, token_access::reads);
  if (connection.handle() == nullptr) return connection.exit();
  return family->encrypt(options, r, connection.handle(), *der);
}

CLI::App* key_command(CLI::App& group, const char* name, const char* help, key_request& r,
                      bool slot) {
  auto* command = container_command(group, name, help, r, true);
  if (slot) {
    command->add_option("--slot", r.slot, "The signing or the exchange key pair: sign, exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
  }
  return command;
}

// A callback rather than a plain binding, so that id_given records that the option was typed. When
// it is left out, r.id stays empty: the default named in the help is not filled in here.
void add_id_option(CLI::App& command, key_request& r) {
  command
      .add_option_function<std::string>(
          "--id",
          [&r](const std::string& id) {
            r.id = id;
            r.id_given = true;
          },
          "The signer's ID for SM2 (default 1234567812345678)")
      ->type_name("TEXT");
}

void add_hash_option(CLI::App& command, key_request& r) {
  command.add_option("--hash", r.hash, "The hash for RSA: sha1, sha256, sm3")
      ->check(CLI::IsMember({"sha1", "sha256", "sm3"}))
      ->capture_default_str();
}

}  // namespace

// With slot "sign", container "box" and verb "hashing the data" this gives: hashing the data with
// the signing key of "box" on SERIAL. Any slot other than "sign" reads as exchange; the check on
// --slot lets no third value in.
std::string container_what(const key_context& k, std::string_view verb) {
  return fmt::format("{} with the {} key of \"{}\" on {}", verb,
                     k.request.slot == "sign" ? "signing" : "exchange", k.request.container,
                     k.session.serial());
}

bool read_key_input(const global_options& options, const std::string& path, std::size_t limit,
                    std::vector<std::uint8_t>& data, int& exit) {
  return read_input(options, path, limit, data, exit);
}

int write_key_output(const global_options& options, const key_request& r,
                     const std::vector<std::uint8_t>& data, std::string_view what) {
  int exit = exit_ok;
  if (!write_output(options, r.output, data, exit)) return exit;
  // Nothing is reported after writing to stdout, since a success line or a JSON object would mix
  // with the key, signature or plain text sent there.
  const bool to_stdout = r.output.empty() || r.output == "-";
  if (to_stdout) return exit_ok;
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("container", r.container).num("bytes", data.size()));
  } else {
    success_line(options, fmt::format("{} ({} bytes) written to {}", what, data.size(), r.output));
  }
  return exit_ok;
}

// The status carries the first failure through: once it is not SAR_OK, the remaining steps are
// skipped, and the handle is still closed. Sets exit only when it returns false.
bool token_digest(const key_context& k, ULONG algorithm, const ECCPUBLICKEYBLOB* key,
                  std::string_view id, const std::vector<std::uint8_t>& message,
                  std::span<BYTE> digest, std::size_t expected, int& exit) {
  HANDLE hash = nullptr;
  // DigestInit is given pointers to non-const data, so the caller's const key and ID are copied
  // first. Without a key or an ID it gets a null pointer instead.
  ECCPUBLICKEYBLOB copy{};
  if (key != nullptr) copy = *key;
  std::vector<unsigned char> id_bytes(id.begin(), id.end());
  ULONG status = skf().DigestInit(k.session.device(), algorithm, key != nullptr ? &copy : nullptr,
                                  id_bytes.empty() ? nullptr : id_bytes.data(),
                                  static_cast<ULONG>(id_bytes.size()), &hash);
  // A message of 2500 bytes goes in pieces of 1024, 1024 and 452. An empty message makes no
  // DigestUpdate call and goes straight to DigestFinal.
  for (std::size_t at = 0; status == SAR_OK && at < message.size(); at += k_digest_piece) {
    const ULONG piece =
        static_cast<ULONG>(std::min<std::size_t>(k_digest_piece, message.size() - at));
    status = skf().DigestUpdate(hash, const_cast<BYTE*>(message.data() + at), piece);
  }
  // In: the room in the caller's buffer. Out: the length the token made, which must equal expected
  // or the digest counts as failed.
  ULONG length = static_cast<ULONG>(digest.size());
  if (status == SAR_OK) status = skf().DigestFinal(hash, digest.data(), &length);
  if (hash != nullptr) static_cast<void>(skf().CloseHandle(hash));
  if (status == SAR_OK && length != expected) status = SAR_FAIL;
  if (status != SAR_OK) {
    exit = report_failure(k.options, container_what(k, "hashing the data"), status);
    return false;
  }
  return true;
}

// The JSON form carries the new public key, so a script needs no export afterwards; the text form
// prints only the caller's line and leaves spki unused.
int report_generated(const key_context& k, std::string_view type,
                     std::span<const std::uint8_t> spki, const std::string& text) {
  if (k.options.json) {
    emit(result_object(true, "SAR_OK")
             .str("container", k.request.container)
             .str("type", type)
             .str("pem", pem_encode("PUBLIC KEY", spki)));
  } else {
    success_line(k.options, text);
  }
  return exit_ok;
}

int write_public_key(const key_context& k, std::span<const std::uint8_t> spki) {
  const std::string pem = pem_encode("PUBLIC KEY", spki);
  return write_key_output(k.options, k.request, std::vector<std::uint8_t>(pem.begin(), pem.end()),
                          "public key");
}

// Only for a signature that has already been checked: nothing is verified here, and it returns
// exit_ok in either output form.
int report_good_signature(const key_context& k) {
  if (k.options.json) {
    emit(result_object(true, "SAR_OK")
             .str("container", k.request.container)
             .str("signature", "good"));
  } else {
    success_line(k.options, "signature good");
  }
  return exit_ok;
}

void add_key_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group = app.add_subcommand("key",
                                   "Key pairs of a container: generate, import, export, sign, "
                                   "verify, encrypt, decrypt");

  // Every verb gets a fresh request. The lambda copies the shared pointer, so reusing r for the
  // next verb leaves the earlier request alive and its option bindings valid. The options are
  // captured by reference and must outlive the table's callbacks.
  auto r = std::make_shared<key_request>();
  auto* generate =
      key_command(*group, "generate", "Generate the signing key pair (user PIN)", *r, false);
  generate->add_option("--type", r->type, "The key: sm2, rsa1024, rsa2048")
      ->check(CLI::IsMember({"sm2", "rsa1024", "rsa2048"}))
      ->capture_default_str();
  // The one verb that passes generating as true, so its family comes from --type. Generate, sign
  // and decrypt, whose help names the user PIN, ask for token_access::changes; export and verify
  // ask for reads.
  table.add(generate, [&options, r] {
    return run_verb(options, *r, &key_family::generate, token_access::changes, true);
  });

  r = std::make_shared<key_request>();
  auto* exp =
      key_command(*group, "export", "Write the public key as PEM to stdout or -o FILE", *r, true);
  exp->add_option("-o,--output", r->output, "Write to this file (mode 0600) instead of stdout");
  table.add(exp, [&options, r] {
    return run_verb(options, *r, &key_family::export_public, token_access::reads, false);
  });

  r = std::make_shared<key_request>();
  auto* sign = key_command(*group, "sign",
                           "Sign -i FILE or stdin; the signature (SM2: DER, RSA: PKCS #1 v1.5 "
                           "bytes) to stdout or -o FILE (user PIN)",
                           *r, true);
  sign->add_option("-i,--input", r->input, "Read the data from this file instead of stdin");
  sign->add_option("-o,--output", r->output, "Write the signature to this file (mode 0600)");
  add_id_option(*sign, *r);
  add_hash_option(*sign, *r);
  table.add(sign, [&options, r] {
    return run_verb(options, *r, &key_family::sign, token_access::changes, false);
  });

  r = std::make_shared<key_request>();
  auto* verify = key_command(
      *group, "verify",
      "Verify a signature (SM2: DER, RSA: PKCS #1 v1.5 bytes) of -i FILE or stdin", *r, true);
  verify->add_option("-i,--input", r->input, "Read the data from this file instead of stdin");
  verify->add_option("-s,--signature", r->signature, "The signature file")->required();
  add_id_option(*verify, *r);
  add_hash_option(*verify, *r);
  table.add(verify, [&options, r] {
    return run_verb(options, *r, &key_family::verify, token_access::reads, false);
  });

  r = std::make_shared<key_request>();
  // No --slot here, as the pair goes into the exchange slot whatever the request says.
  auto* import = key_command(
      *group, "import",
      "Import an RSA key pair (PEM or DER, PKCS#1 or PKCS#8) into the exchange slot (user PIN)", *r,
      false);
  import->add_option("-i,--input", r->input, "Read the key from this file instead of stdin");
  table.add(import, [&options, r] { return import_rsa_key(options, *r); });

  r = std::make_shared<key_request>();
  // Added directly and not through key_command, because encryption uses only the PEM key: there is
  // no container to name and no slot to choose.
  auto* encrypt = group->add_subcommand(
      "encrypt", "Encrypt -i FILE or stdin to a PEM public key; DER to stdout or -o FILE");
  encrypt->add_option("-k,--key", r->key, "The PEM public key file")->required();
  encrypt->add_option("-i,--input", r->input, "Read the data from this file instead of stdin");
  encrypt->add_option("-o,--output", r->output, "Write to this file (mode 0600) instead of stdout");
  table.add(encrypt, [&options, r] { return run_encrypt(options, *r); });

  r = std::make_shared<key_request>();
  auto* decrypt = key_command(
      *group, "decrypt", "Decrypt a DER ciphertext from -i FILE or stdin (user PIN)", *r, true);
  decrypt->add_option("-i,--input", r->input, "Read the ciphertext from this file");
  decrypt->add_option("-o,--output", r->output, "Write to this file (mode 0600) instead of stdout");
  table.add(decrypt, [&options, r] {
    return run_verb(options, *r, &key_family::decrypt, token_access::changes, false);
  });
}

}  // namespace zq5::cli
