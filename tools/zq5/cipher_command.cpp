// SPDX-License-Identifier: Apache-2.0
// zq5 random, zq5 encrypt, zq5 decrypt and zq5 mac: random numbers and the token's symmetric
// ciphers. The key is set on the token as a session key (SKF_SetSymmKey); it comes through the
// shared secret input (a variable, a descriptor such as 3<keyfile, or the terminal) and is never
// printed. Data runs from a file or stdin to a file or stdout in pieces of 1 MiB.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "host_output.h"
#include "output.h"
#include "progress.h"
#include "secret_input.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// The amount handled per round, 1048576 bytes. It is a multiple of both block sizes in the table,
// 8 and 16, so a full piece never cuts a block; run_cipher relies on this when it checks the input
// length.
constexpr std::size_t k_piece = 1U << 20;
// Input files from 4 MiB, or four pieces, get a progress line.
constexpr std::uint64_t k_progress_from = 4U << 20;

// One row of the table. Lengths are in bytes; the messages double them to give hex digits.
struct cipher_algorithm {
  const char* name;
  std::size_t key_length;
  // Also the required IV length and the unit for the whole-block check.
  std::size_t block;
  ULONG id;
  bool iv;  // CBC, CFB, OFB
};

// The names are what --alg accepts, and their endings matter: whole_blocks_only looks for "-ecb"
// and "-cbc". As an example, 3des2-cbc has a 16-byte key, given as 32 hex digits, and an 8-byte
// block, so its IV is 16 hex digits.
constexpr cipher_algorithm k_algorithms[] = {
    {"sm4-ecb", 16, 16, SGD_SM4_ECB, false},      {"sm4-cbc", 16, 16, SGD_SM4_CBC, true},
    {"sm4-cfb", 16, 16, SGD_SM4_CFB, true},       {"sm4-ofb", 16, 16, SGD_SM4_OFB, true},
    {"sm4-mac", 16, 16, SGD_SM4_MAC, false},      {"aes128-ecb", 16, 16, ALG_AES128_ECB, false},
    {"aes128-cbc", 16, 16, ALG_AES128_CBC, true}, {"aes192-ecb", 24, 16, ALG_AES192_ECB, false},
    {"aes192-cbc", 24, 16, ALG_AES192_CBC, true}, {"aes256-ecb", 32, 16, ALG_AES256_ECB, false},
    {"aes256-cbc", 32, 16, ALG_AES256_CBC, true}, {"des-ecb", 8, 8, ALG_DES_ECB, false},
    {"des-cbc", 8, 8, ALG_DES_CBC, true},         {"3des2-ecb", 16, 8, ALG_3DES2_ECB, false},
    {"3des2-cbc", 16, 8, ALG_3DES2_CBC, true},    {"3des3-ecb", 24, 8, ALG_3DES3_ECB, false},
    {"3des3-cbc", 24, 8, ALG_3DES3_CBC, true},
};

// ECB and CBC without padding take whole blocks only.
bool whole_blocks_only(const cipher_algorithm& a, unsigned padding) {
  const std::string_view name(a.name);
  return padding == 0 && (name.ends_with("-ecb") || name.ends_with("-cbc"));
}

// Used both to register the key options and to read the key, so the two agree on its names.
const secret_spec k_cipher_key{"cipher key", "key", "ZQ5_CIPHER_KEY", ""};

// Returns a pointer into the constant table, valid for the whole run, or nullptr for a name not in
// it.
const cipher_algorithm* find_algorithm(const std::string& name) {
  for (const cipher_algorithm& a : k_algorithms) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

std::vector<std::string> algorithm_names() {
  std::vector<std::string> names;
  for (const cipher_algorithm& a : k_algorithms) names.emplace_back(a.name);
  return names;
}

// Fills up to length bytes; the count read, or -1.
ssize_t read_full(int fd, std::uint8_t* data, std::size_t length) {
  std::size_t got = 0;
  // A pipe may deliver less than was asked for, so reading goes on until the buffer is full or the
  // input ends. A count below length therefore means end of input, which run_cipher depends on.
  while (got < length) {
    const ssize_t n = ::read(fd, data + got, length - got);
    // A signal interrupted the call before any data arrived; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The key: twice its length in hex digits, or its length in characters.
bool key_of(const memory::wiped_bytes& text, std::size_t length, memory::wiped_bytes& key) {
  key.clear();
  // The length alone decides, and characters are tried first. For a 16-byte key, 16 characters are
  // the key itself, even if they all happen to be hex digits, and 32 characters are parsed as hex;
  // any other length is refused.
  if (text.size() == length) {
    key.assign(text.begin(), text.end());
    return true;
  }
  if (text.size() != 2 * length) return false;
  const auto parsed =
      parse_hex(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!parsed || parsed->size() != length) return false;
  key.assign(parsed->begin(), parsed->end());
  return true;
}

// The options of encrypt, decrypt and mac; mac registers no output option.
struct cipher_request {
  std::string algorithm;
  std::string iv;
  unsigned padding = 1;
  std::string input;   // empty or "-": stdin
  std::string output;  // empty or "-": stdout
  secret_sources key;
};

struct open_files {
  unique_fd in_file;  // a named input; stdin otherwise
  // The descriptor to read from. For a named file it repeats the one in_file owns, so it must not
  // be closed separately.
  int in = STDIN_FILENO;
  std::unique_ptr<host_output> out;
  // Stays 0 for stdin, pipes and devices, which keeps the progress line off.
  std::uint64_t size = 0;  // of a regular input file, for the progress line
};

// Opens the input and, if with_output is set, begins the output. Returns exit_ok or the code of a
// failure already reported.
int open_streams(const global_options& options, const cipher_request& r, bool with_output,
                 open_files& files) {
  if (r.input.empty() || r.input == "-") {
    files.in = STDIN_FILENO;
  } else {
    const int fd = ::open(r.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return fail(options, exit_io, status_io,
                  fmt::format("cannot read {}: {}", r.input, std::strerror(errno)));
    }
    // From here in_file owns the descriptor and closes it on every later return.
    files.in_file.adopt(fd);
    files.in = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      files.size = static_cast<std::uint64_t>(st.st_size);
  }
  if (!with_output) return exit_ok;
  // Owner-only: it may hold the plain text. Made complete or not at all.
  files.out = std::make_unique<host_output>(options, host_output::access::owner_only);
  return files.out->begin(r.output);
}

// Connects, reads the key and sets it on the token; the key handle or nullptr (reported).
struct keyed_token {
  std::unique_ptr<token_connection> connection;
  HANDLE key = nullptr;
  // The body runs before the members are destroyed, so the key handle is closed while the
  // connection it belongs to still exists.
  ~keyed_token() {
    if (key != nullptr) skf().CloseHandle(key);
  }
};

// Fills token with an open connection and a key handle. The key is read and its length checked
// before the library is loaded, so a mistyped key never reaches the token. After exit_ok both
// connection and key can be used.
int set_key(const global_options& options, cipher_request& r, const cipher_algorithm& a,
            keyed_token& token) {
  memory::wiped_bytes text;
  if (const int rc = read_secret(options, k_cipher_key, r.key, false, options.device, text);
      rc != exit_ok) {
    return rc;
  }
  memory::wiped_bytes key;
  if (!key_of(text, a.key_length, key)) {
    return fail(options, exit_usage, status_usage,
                fmt::format("a {} key is {} hex digits or {} characters", a.name, 2 * a.key_length,
                            a.key_length));
  }
  if (!require_library(options)) return exit_failed;
  token.connection = std::make_unique<token_connection>(options, token_access::reads);
  if (token.connection->handle() == nullptr) return token.connection->exit();
  const ULONG status = skf().SetSymmKey(token.connection->handle(), key.data(), a.id, &token.key);
  if (status != SAR_OK) {
    // No key was set, so the handle is cleared to keep the destructor from closing it.
    token.key = nullptr;
    return report_failure(options, "setting the key on " + token.connection->serial(), status);
  }
  return exit_ok;
}

// Checks --padding and --iv and turns them into the library's parameter block. Both callers run it
// before opening files or asking for the key, so a usage error leaves nothing behind.
int parameters_of(const global_options& options, const cipher_request& r, const cipher_algorithm& a,
                  BLOCKCIPHERPARAM& p) {
  p = {};
  if (r.padding > 1) return fail(options, exit_usage, status_usage, "--padding is 0 or 1");
  p.PaddingType = r.padding;
  if (r.iv.empty()) {
    // Modes marked iv cannot go without one; the others may leave it out, and IVLen then stays 0.
    if (a.iv) {
      return fail(options, exit_usage, status_usage,
                  fmt::format("{} needs --iv with {} hex digits", a.name, 2 * a.block));
    }
    return exit_ok;
  }
  const auto iv = parse_hex(r.iv);
  // The IV must be exactly one block: 32 hex digits for sm4-cbc, 16 for des-cbc. A mode that needs
  // none still has a given IV checked against its block size.
  if (!iv || iv->size() != a.block) {
    return fail(options, exit_usage, status_usage,
                fmt::format("the IV of {} is {} hex digits", a.name, 2 * a.block));
  }
  std::memcpy(p.IV, iv->data(), iv->size());
  p.IVLen = static_cast<ULONG>(iv->size());
  return exit_ok;
}

// Encrypts or decrypts the input piece by piece: Init once, Update per piece, Final once, then
// commit. Every failure returns before the commit, so output written so far is not taken as
// complete.
int run_cipher(const global_options& options, cipher_request& r, bool encrypting) {
  const cipher_algorithm* a = find_algorithm(r.algorithm);
  // The --alg check admits every name in the table, sm4-mac included, but that one is no cipher
  // for data and is turned away here.
  if (a == nullptr || a->id == SGD_SM4_MAC) {
    return fail(options, exit_usage, status_usage, fmt::format("unknown cipher {}", r.algorithm));
  }
  BLOCKCIPHERPARAM parameters{};
  if (const int rc = parameters_of(options, r, *a, parameters); rc != exit_ok) return rc;
  open_files files;
  if (const int rc = open_streams(options, r, true, files); rc != exit_ok) return rc;
  // Declared after files, so the key handle and the connection are released before the files are.
  keyed_token token;
  if (const int rc = set_key(options, r, *a, token); rc != exit_ok) return rc;
  // Must follow set_key, which creates the connection.
  const std::string what =
      (encrypting ? "encrypting on " : "decrypting on ") + token.connection->serial();
  ULONG status = encrypting ? skf().EncryptInit(token.key, parameters)
                            : skf().DecryptInit(token.key, parameters);
  if (status != SAR_OK) return report_failure(options, what, status);
  memory::wiped_bytes in(k_piece);
  // Output need not match input piece by piece: a block held back earlier or added as padding can
  // come on top, so there is room for two more.
  memory::wiped_bytes out(k_piece + 2 * a->block);
  // A line for large input files, as for copies.
  std::optional<progress> bar;
  if (files.size >= k_progress_from)
    bar.emplace(options, encrypting ? "encrypting" : "decrypting", files.size);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = read_full(files.in, in.data(), in.size());
    if (n < 0) return fail(options, exit_io, status_io, "cannot read the input");
    if (n == 0) break;
    // A short read is the end of the input: refuse a cut block before the token sees it.
    const auto total = done + static_cast<std::uint64_t>(n);
    // With 16-byte blocks and --padding 0, an input of 1048586 bytes passes a full first piece,
    // then reads 10 bytes; the total leaves a remainder of 10 and is refused. An input that ends
    // exactly on a piece boundary skips this check and needs none, as a piece is whole blocks.
    if (static_cast<std::size_t>(n) < in.size() && whole_blocks_only(*a, r.padding) &&
        total % a->block != 0) {
      return fail(options, exit_usage, status_usage,
                  fmt::format("the input is {} bytes: with --padding 0, {} takes whole {}-byte "
                              "blocks",
                              total, a->name, a->block));
    }
    // The library takes the buffer's capacity here and replaces it with the bytes produced, so it
    // has to be set anew for each call.
    auto length = static_cast<ULONG>(out.size());
    status =
        encrypting
            ? skf().EncryptUpdate(token.key, in.data(), static_cast<ULONG>(n), out.data(), &length)
            : skf().DecryptUpdate(token.key, in.data(), static_cast<ULONG>(n), out.data(), &length);
    if (status != SAR_OK) return report_failure(options, what, status);
    if (!files.out->write(out.data(), length))
      return fail(options, exit_io, status_io, "cannot write the output");
    done += static_cast<std::uint64_t>(n);
    if (bar) bar->update(done);
  }
  auto length = static_cast<ULONG>(out.size());
  // Yields what the updates held back, including the padding block when encrypting with padding
  // on. It also runs for empty input.
  status = encrypting ? skf().EncryptFinal(token.key, out.data(), &length)
                      : skf().DecryptFinal(token.key, out.data(), &length);
  if (status != SAR_OK) return report_failure(options, what, status);
  if (!files.out->write(out.data(), length))
    return fail(options, exit_io, status_io, "cannot write the output");
  return files.out->commit(r.output);
}

// Runs the whole input through a MAC object made from the key and prints the result in hex, or as
// JSON with the token's serial number.
int run_mac(const global_options& options, cipher_request& r) {
  const cipher_algorithm* a = find_algorithm(r.algorithm);
  if (a == nullptr) {
    return fail(options, exit_usage, status_usage, fmt::format("unknown cipher {}", r.algorithm));
  }
  BLOCKCIPHERPARAM parameters{};
  // Without --iv, modes that need one start from a zero block, the usual start of a CBC-MAC: 32
  // zero digits for sm4-cbc. It must precede parameters_of, which would refuse the empty IV.
  if (r.iv.empty() && a->iv) r.iv = std::string(2 * a->block, '0');
  if (const int rc = parameters_of(options, r, *a, parameters); rc != exit_ok) return rc;
  open_files files;
  if (const int rc = open_streams(options, r, false, files); rc != exit_ok) return rc;
  keyed_token token;
  if (const int rc = set_key(options, r, *a, token); rc != exit_ok) return rc;
  const std::string what = "computing a MAC on " + token.connection->serial();
  HANDLE mac = nullptr;
  ULONG status = skf().MacInit(token.key, &parameters, &mac);
  if (status != SAR_OK) return report_failure(options, what, status);
  // Created after MacInit has succeeded, so it always holds a real handle. Being declared after
  // token, it closes the MAC before the key and the connection go.
  struct mac_closer {
    HANDLE h;
    ~mac_closer() { skf().CloseHandle(h); }
  } closer{mac};
  memory::wiped_bytes in(k_piece);
  for (;;) {
    const ssize_t n = read_full(files.in, in.data(), in.size());
    if (n < 0) return fail(options, exit_io, status_io, "cannot read the input");
    if (n == 0) break;
    status = skf().MacUpdate(mac, in.data(), static_cast<ULONG>(n));
    if (status != SAR_OK) return report_failure(options, what, status);
  }
  std::array<BYTE, 16> value{};
  // In: the room in value, 16 bytes. Out: the length of the MAC, which is all that is printed.
  ULONG length = value.size();
  status = skf().MacFinal(mac, value.data(), &length);
  if (status != SAR_OK) return report_failure(options, what, status);
  const std::string text = hex(value.data(), length);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", token.connection->serial()).str("mac", text));
  } else {
    fmt::print("{}\n", text);
  }
  return exit_ok;
}

// The options of the random command; count is in bytes, also when the output is hex.
struct random_request {
  std::uint64_t count = 0;
  std::string output;
  bool raw = false;
};

// Fetches random bytes in pieces and writes them raw or as hex. The arguments are checked before
// the library is loaded, and the output is begun after the token has answered, so a missing token
// does not disturb an output file.
int run_random(const global_options& options, const random_request& r) {
  if (r.count == 0 || r.count > (1ULL << 30))
    return fail(options, exit_usage, status_usage, "N is 1 to 1073741824 bytes");
  // Raw bytes would garble a terminal, so with no -o given stdout has to be something else.
  if (r.raw && r.output.empty() && ::isatty(STDOUT_FILENO) != 0)
    return fail(options, exit_usage, status_usage, "--raw writes to a file (-o) or a pipe");
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  host_output out(options, host_output::access::owner_only);
  if (const int rc = out.begin(r.output); rc != exit_ok) return rc;
  // Small requests get a buffer of just their size; larger ones reuse one piece.
  memory::wiped_bytes bytes(std::min<std::uint64_t>(r.count, k_piece));
  for (std::uint64_t done = 0; done < r.count;) {
    // The last round takes the rest: 1500000 bytes come as 1048576 and then 451424. The cast to
    // ULONG cannot overflow, since n is at most one piece.
    const auto n = static_cast<ULONG>(std::min<std::uint64_t>(bytes.size(), r.count - done));
    const ULONG status = skf().GenRandom(c.handle(), bytes.data(), n);
    if (status != SAR_OK)
      return report_failure(options, "getting random bytes from " + c.serial(), status);
    bool written = false;
    if (r.raw) {
      written = out.write(bytes.data(), n);
    } else {
      std::string text = hex(bytes.data(), n);
      // The newline follows the last piece alone, so the hex digits form one unbroken line however
      // many rounds it took.
      if (done + n == r.count) text += '\n';
      written = out.write(text.data(), text.size());
    }
    if (!written) return fail(options, exit_io, status_io, "cannot write the output");
    done += n;
  }
  return out.commit(r.output);
}

// Registers the options that encrypt, decrypt and mac share. The parser writes straight into r,
// which therefore has to outlive parsing.
void add_cipher_options(CLI::App& command, cipher_request& r, bool with_output) {
  command.add_option("--alg", r.algorithm, "Algorithm and mode")
      ->required()
      ->check(CLI::IsMember(algorithm_names()))
      ->type_name("ALG");
  command.add_option("--iv", r.iv, "Initial value in hex (one block; CBC, CFB, OFB)")
      ->type_name("HEX");
  command.add_option("--padding", r.padding, "1: the token pads (PKCS #7); 0: none")
      ->type_name("0|1")
      ->capture_default_str();
  command.add_option("-i,--input", r.input, "Input file (default: stdin)")->type_name("FILE");
  if (with_output)
    command.add_option("-o,--output", r.output, "Output file (default: stdout)")->type_name("FILE");
  add_secret_options(command, k_cipher_key, r.key);
}

}  // namespace

void add_cipher_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto random = std::make_shared<random_request>();
  auto* random_command = app.add_subcommand("random", "Random bytes from a token, in hex or raw");
  random_command->add_option("N", random->count, "Number of bytes")->required();
  random_command->add_option("-o,--output", random->output, "Output file (default: stdout)")
      ->type_name("FILE");
  random_command->add_flag("--raw", random->raw, "The bytes themselves, not hex");
  table.add(random_command, [&options, random] { return run_random(options, *random); });

  // Each pass makes a separate request and captures encrypting by value, so the two commands share
  // code but no state.
  for (const bool encrypting : {true, false}) {
    auto request = std::make_shared<cipher_request>();
    auto* command = app.add_subcommand(
        encrypting ? "encrypt" : "decrypt",
        encrypting ? "Encrypt data with a key on a token" : "Decrypt data with a key on a token");
    add_cipher_options(*command, *request, true);
    table.add(command, [&options, request, encrypting] {
      return run_cipher(options, *request, encrypting);
    });
  }

  // The lambda's shared pointer keeps the request alive until the command runs, which is after
  // this function has returned.
  auto mac = std::make_shared<cipher_request>();
  auto* mac_command = app.add_subcommand("mac", "CBC-MAC of data with a key on a token");
  add_cipher_options(*mac_command, *mac, false);
  table.add(mac_command, [&options, mac] { return run_mac(options, *mac); });
}

}  // namespace zq5::cli
