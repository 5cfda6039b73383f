// SPDX-License-Identifier: Apache-2.0
// zq5 key: what each key algorithm provides to the verbs. The verbs find the family from the
// container's type (or, for encrypt, from the PEM public key) and call it; a family reports its
// own failures and returns the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container_access.h"
#include "global_options.h"

namespace zq5::cli {

struct key_request : container_request {
  std::string type = "sm2";  // generate: sm2, rsa1024, rsa2048
  std::string slot = "sign";
  std::string input;
  std::string output;
  std::string signature;        // verify: the DER signature file
  std::string key;              // encrypt: the PEM public key file
  std::string id;               // sign and verify with SM2: the signer's ID
  std::string hash = "sha256";  // sign and verify with RSA: sha1, sha256, sm3
  bool id_given = false;
};

// A container's session and the open container, for the verbs that work on its key.
struct key_context {
  const global_options& options;
  key_request& request;
  const container_session& session;
  HCONTAINER container;
  BOOL sign_slot() const { return request.slot == "sign" ? TRUE : FALSE; }
};

class key_family {
 public:
  virtual ~key_family() = default;
  virtual int generate(const key_context& k) const = 0;
  // The public key as PEM (SubjectPublicKeyInfo).
  virtual int export_public(const key_context& k) const = 0;
  virtual int sign(const key_context& k) const = 0;
  virtual int verify(const key_context& k) const = 0;
  // To a public key given as SubjectPublicKeyInfo DER, on the token's public-key engine.
  virtual int encrypt(const global_options& options, key_request& r, DEVHANDLE device,
                      std::span<const std::uint8_t> public_key) const = 0;
  virtual int decrypt(const key_context& k) const = 0;
};

const key_family& sm2_family();
const key_family& rsa_family();

// zq5 key import: an RSA key pair from a PEM or DER file into the container's exchange slot.
int import_rsa_key(const global_options& options, key_request& r);

// "VERB with the signing key of "NAME" on SERIAL", for failure messages.
std::string container_what(const key_context& k, std::string_view verb);

// The verbs' common file handling: the input file (or stdin) of at most `limit` bytes, and the
// output file (0600) or stdout.
bool read_key_input(const global_options& options, const std::string& path, std::size_t limit,
                    std::vector<std::uint8_t>& data, int& exit);
int write_key_output(const global_options& options, const key_request& r,
                     const std::vector<std::uint8_t>& data, std::string_view what);

// The message's digest made on the token in pieces: with the public key and ID for SM3(Z || M),
// with neither (nullptr, "") for a plain hash. False with the failure reported when the token
// fails or the digest is not `expected` bytes long.
bool token_digest(const key_context& k, ULONG algorithm, const ECCPUBLICKEYBLOB* key,
                  std::string_view id, const std::vector<std::uint8_t>& message,
                  std::span<BYTE> digest, std::size_t expected, int& exit);

// What the verbs report on success: the generated pair of `type` (JSON: with its public key as
// PEM, else `text`), the public key as PEM to the output, a good signature.
int report_generated(const key_context& k, std::string_view type,
                     std::span<const std::uint8_t> spki, const std::string& text);
int write_public_key(const key_context& k, std::span<const std::uint8_t> spki);
int report_good_signature(const key_context& k);

}  // namespace zq5::cli
