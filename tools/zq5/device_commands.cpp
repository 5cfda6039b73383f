// SPDX-License-Identifier: Apache-2.0
// zq5 list, info, label, devauth, transmit: the device-level commands, over the public API.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "crypto/sm4.h"
#include "json.h"
#include "skf_library.h"
#include "status_names.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::cli {
namespace {

std::string field_text(const char* field, std::size_t size) {
  const std::size_t length = strnlen(field, size);
  // A field erased to 0xFF holds no text.
  if (length != 0 && static_cast<unsigned char>(field[0]) == 0xFF) return {};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    // Control bytes are shown, not cut at and not sent to the terminal as they are.
    if (c < 0x20 || c == 0x7F) {
      text += fmt::format("\\x{:02x}", c);
    } else {
      text += field[i];
    }
  }
  return text;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) out += fmt::format("{:02X}", bytes[i]);
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == '\t') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

// Device commands run only once their callback has loaded the library.
const skf_library& skf() {
  return *load_skf_library();
}

void report_failure(const global_options& options, std::string_view what, ULONG status) {
  if (options.json) {
    fmt::print("{{\"ok\": false, \"operation\": {}, \"status\": {}, \"status_name\": {}}}\n",
               json_string(what), status,
               json_string(status_name(status) ? status_name(status) : ""));
  } else {
    fmt::print(stderr, "zq5: {} failed: {}\n", what, status_text(status));
    if (status == SAR_TIMEOUTERR) {
      ULONG holder = 0;
      skf().GetLockHolder(&holder);
      if (holder != 0) {
        fmt::print(stderr, "zq5: another process (pid {}) held the token lock the whole time\n",
                   holder);
      } else {
        fmt::print(stderr, "zq5: another caller held the token lock the whole time\n");
      }
    }
  }
}

int exit_for(ULONG status) {
  return status == SAR_DEVICE_REMOVED ? exit_no_device : exit_failed;
}

std::vector<std::string> list_names(ULONG* status) {
  ULONG size = 0;
  *status = skf().EnumDev(TRUE, nullptr, &size);
  if (*status != SAR_OK || size == 0) return {};
  std::vector<char> buffer(size);
  *status = skf().EnumDev(TRUE, buffer.data(), &size);
  if (*status == SAR_BUFFER_TOO_SMALL) {
    buffer.resize(size);
    *status = skf().EnumDev(TRUE, buffer.data(), &size);
  }
  std::vector<std::string> names;
  if (*status != SAR_OK) return names;
  for (std::size_t at = 0; at < size && buffer[at] != '\0';) {
    const std::size_t length = strnlen(buffer.data() + at, size - at);
    names.emplace_back(buffer.data() + at, length);
    at += length + 1;
  }
  return names;
}

// Connects to the named token, or to the first one listed.
class connection {
 public:
  connection(const global_options& options, const std::string& wanted) {
    std::string name = wanted;
    if (name.empty()) {
      ULONG status = SAR_OK;
      const auto names = list_names(&status);
      if (names.empty()) {
        if (options.json) {
          fmt::print("{{\"ok\": false, \"error\": \"no token found\"}}\n");
        } else {
          fmt::print(stderr, "zq5: no token found\n");
        }
        exit_ = exit_no_device;
        return;
      }
      name = names.front();
    }
    const ULONG status = skf().ConnectDev(name.data(), &handle_);
    if (status != SAR_OK) {
      report_failure(options, fmt::format("connecting to {}", name), status);
      exit_ = exit_for(status);
      handle_ = nullptr;
    }
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() {
    if (handle_ != nullptr) skf().DisConnectDev(handle_);
  }
  DEVHANDLE handle() const { return handle_; }
  int exit() const { return exit_; }

 private:
  DEVHANDLE handle_ = nullptr;
  int exit_ = exit_ok;
};

int run_list(const global_options& options) {
  ULONG status = SAR_OK;
  const auto names = list_names(&status);
  if (status != SAR_OK) {
    report_failure(options, "listing tokens", status);
    return exit_for(status);
  }
  struct row {
    std::string serial;
    std::string label;
    bool present;
  };
  std::vector<row> rows;
  for (const auto& name : names) {
    ULONG state = DEV_ABSENT_STATE;
    skf().GetDevState(const_cast<char*>(name.c_str()), &state);
    std::string label;
    DEVHANDLE handle = nullptr;
    if (skf().ConnectDev(const_cast<char*>(name.c_str()), &handle) == SAR_OK) {
      DEVINFO info{};
      if (skf().GetDevInfo(handle, &info) == SAR_OK)
        label = field_text(info.Label, sizeof info.Label);
      skf().DisConnectDev(handle);
    }
    rows.push_back({name, label, state == DEV_PRESENT_STATE});
  }
  // Every token this build lists is reached through the mass-storage (SCSI) channel.
  if (options.json) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out +=
          fmt::format("{}{{\"serial\": {}, \"label\": {}, \"channel\": \"scsi\", \"state\": {}}}",
                      i == 0 ? "" : ", ", json_string(rows[i].serial), json_string(rows[i].label),
                      rows[i].present ? "\"present\"" : "\"absent\"");
    }
    fmt::print("{}]\n", out);
  } else if (rows.empty()) {
    fmt::print(stderr, "zq5: no token found\n");
  } else {
    fmt::print("{:<32}  {:<7}  {:<8}  {}\n", "SERIAL", "CHANNEL", "STATE", "LABEL");
    for (const auto& r : rows) {
      fmt::print("{:<32}  {:<7}  {:<8}  {}\n", r.serial, "scsi", r.present ? "present" : "absent",
                 r.label);
    }
  }
  return rows.empty() ? exit_no_device : exit_ok;
}

int run_info(const global_options& options, const std::string& device) {
  connection c(options, device);
  if (c.handle() == nullptr) return c.exit();
  DEVINFO info{};
  const ULONG status = skf().GetDevInfo(c.handle(), &info);
  if (status != SAR_OK) {
    report_failure(options, "reading device information", status);
    return exit_for(status);
  }
  const std::string manufacturer = field_text(info.Manufacturer, sizeof info.Manufacturer);
  const std::string issuer = field_text(info.Issuer, sizeof info.Issuer);
  const std::string label = field_text(info.Label, sizeof info.Label);
  const std::string serial = field_text(info.SerialNumber, sizeof info.SerialNumber);
  const auto version = [](const VERSION& v) { return fmt::format("{}.{}", v.major, v.minor); };
  // DEVINFO is packed: copy its numbers out before formatting binds references to them.
  const ULONG sym = info.AlgSymCap, asym = info.AlgAsymCap, hash = info.AlgHashCap,
              auth = info.DevAuthAlgId, total = info.TotalSpace, free_space = info.FreeSpace,
              max_ecc = info.MaxECCBufferSize, max_buffer = info.MaxBufferSize;
  if (options.json) {
    fmt::print(
        "{{\"version\": \"{}\", \"manufacturer\": {}, \"issuer\": {}, \"label\": {}, "
        "\"serial\": {}, \"hw_version\": \"{}\", \"firmware_version\": \"{}\", "
        "\"alg_sym_cap\": {}, \"alg_asym_cap\": {}, \"alg_hash_cap\": {}, "
        "\"dev_auth_alg_id\": {}, \"total_space\": {}, \"free_space\": {}, "
        "\"max_ecc_buffer_size\": {}, \"max_buffer_size\": {}}}\n",
        version(info.Version), json_string(manufacturer), json_string(issuer), json_string(label),
        json_string(serial), version(info.HWVersion), version(info.FirmwareVersion), sym, asym,
        hash, auth, total, free_space, max_ecc, max_buffer);
    return exit_ok;
  }
  fmt::print("Serial number      {}\n", serial);
  fmt::print("Label              {}\n", label);
  fmt::print("Manufacturer       {}\n", manufacturer);
  fmt::print("Issuer             {}\n", issuer);
  fmt::print("Version            {}\n", version(info.Version));
  fmt::print("Hardware version   {}\n", version(info.HWVersion));
  fmt::print("Firmware version   {}\n", version(info.FirmwareVersion));
  fmt::print("Symmetric algs     0x{:08X}\n", sym);
  fmt::print("Asymmetric algs    0x{:08X}\n", asym);
  fmt::print("Hash algs          0x{:08X}\n", hash);
  fmt::print("Device auth alg    0x{:08X}{}\n", auth, auth == SGD_SM4_ECB ? " (SM4-ECB)" : "");
  fmt::print("Total space        {}\n", total);
  fmt::print("Free space         {}\n", free_space);
  fmt::print("Max buffer         {}\n", max_buffer);
  fmt::print("Max ECC buffer     {}\n", max_ecc);
  return exit_ok;
}

int run_label(const global_options& options, const std::string& device, std::string label) {
  if (label.size() > 31) {
    fmt::print(stderr, "zq5: a label has at most 31 characters ({} given)\n", label.size());
    return exit_usage;
  }
  connection c(options, device);
  if (c.handle() == nullptr) return c.exit();
  const ULONG status = skf().SetLabel(c.handle(), label.data());
  if (status != SAR_OK) {
    report_failure(options, "setting the label", status);
    return exit_for(status);
  }
  if (options.json) {
    fmt::print("{{\"ok\": true, \"label\": {}}}\n", json_string(label));
  } else {
    fmt::print("label set to \"{}\"\n", label);
  }
  return exit_ok;
}

// The key: hex from the environment variable named, or 16 characters of text. Never printed.
std::optional<std::array<std::uint8_t, 16>> read_key(const std::string& env_name,
                                                     const std::string& key_text) {
  std::string text = key_text;
  if (text.empty()) {
    const char* value = std::getenv(env_name.c_str());
    if (value == nullptr) return std::nullopt;
    text = value;
  }
  std::array<std::uint8_t, 16> key{};
  if (auto bytes = parse_hex(text); bytes && bytes->size() == 16) {
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  if (text.size() == 16) {
    std::memcpy(key.data(), text.data(), 16);
    return key;
  }
  return std::nullopt;
}

int run_devauth(const global_options& options, const std::string& device,
                const std::string& env_name, const std::string& key_text,
                const std::string& new_key_env) {
  const auto key = read_key(env_name, key_text);
  if (!key) {
    fmt::print(stderr,
               "zq5: give the device authentication key as 32 hex digits or 16 characters, "
               "in ${} or with --key\n",
               env_name);
    return exit_usage;
  }
  std::optional<std::array<std::uint8_t, 16>> new_key;
  if (!new_key_env.empty()) {
    new_key = read_key(new_key_env, "");
    if (!new_key) {
      fmt::print(stderr, "zq5: ${} holds no valid new key\n", new_key_env);
      return exit_usage;
    }
  }
  connection c(options, device);
  if (c.handle() == nullptr) return c.exit();
  // Challenge: "GenRandom" for 8 bytes, then SM4-ECB of the challenge padded with zeros.
  std::uint8_t get_challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::uint8_t answer[64] = {};
  ULONG answer_length = sizeof answer;
  ULONG status =
      skf().Transmit(c.handle(), get_challenge, sizeof get_challenge, answer, &answer_length);
  if (status == SAR_OK && (answer_length != 10 || answer[8] != 0x90 || answer[9] != 0x00)) {
    status = SAR_GENRANDERR;
  }
  if (status != SAR_OK) {
    report_failure(options, "getting a challenge", status);
    return exit_for(status);
  }
  std::array<std::uint8_t, 16> cryptogram{};
  std::memcpy(cryptogram.data(), answer, 8);
  crypto::sm4_encrypt_ecb(*key, cryptogram, cryptogram.size());
  status = skf().DevAuth(c.handle(), cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
  if (status != SAR_OK) {
    if (status < 16) {
      if (options.json) {
        fmt::print("{{\"ok\": false, \"authenticated\": false, \"tries_left\": {}}}\n", status);
      } else {
        fmt::print(stderr, "zq5: device authentication refused: {} tries left\n", status);
      }
    } else {
      report_failure(options, "device authentication", status);
    }
    return status < 16 || status == SAR_PIN_LOCKED ? exit_auth_failed : exit_for(status);
  }
  if (new_key) {
    status = skf().ChangeDevAuthKey(c.handle(), new_key->data(), 16);
    if (status != SAR_OK) {
      report_failure(options, "changing the device authentication key", status);
      return exit_for(status);
    }
  }
  if (options.json) {
    fmt::print("{{\"ok\": true, \"authenticated\": true, \"key_changed\": {}}}\n",
               new_key ? "true" : "false");
  } else {
    fmt::print("device authenticated{}\n", new_key ? "; key changed" : "");
  }
  return exit_ok;
}

int run_transmit(const global_options& options, const std::string& device,
                 const std::string& apdu_hex) {
  const auto command = parse_hex(apdu_hex);
  if (!command || command->size() < 4) {
    fmt::print(stderr, "zq5: give the command APDU as hex, at least 4 bytes\n");
    return exit_usage;
  }
  connection c(options, device);
  if (c.handle() == nullptr) return c.exit();
  std::vector<std::uint8_t> bytes = *command;
  std::vector<std::uint8_t> answer(4096);
  ULONG length = static_cast<ULONG>(answer.size());
  const ULONG status = skf().Transmit(c.handle(), bytes.data(), static_cast<ULONG>(bytes.size()),
                                      answer.data(), &length);
  if (status != SAR_OK) {
    report_failure(options, "transmitting", status);
    return exit_for(status);
  }
  if (length < 2) {
    fmt::print(stderr, "zq5: the token answered {} bytes, no status word\n", length);
    return exit_failed;
  }
  const unsigned sw = static_cast<unsigned>(answer[length - 2]) << 8 | answer[length - 1];
  const std::string data = hex(answer.data(), length - 2);
  if (options.json) {
    fmt::print("{{\"data\": \"{}\", \"sw\": \"{:04X}\"}}\n", data, sw);
  } else {
    fmt::print("{}{}SW {:04X}\n", data, data.empty() ? "" : "\n", sw);
  }
  return exit_ok;
}

}  // namespace

void add_device_commands(CLI::App& app, const global_options& options, int& result) {
  auto* list = app.add_subcommand("list", "List the tokens present");
  list->callback([&] { result = load_skf_library() == nullptr ? exit_failed : run_list(options); });

  static std::string device;
  auto add_device_option = [](CLI::App* sub) {
    sub->add_option("-d,--device", device, "Serial number of the token (default: the first one)");
  };

  auto* info = app.add_subcommand("info", "Show a token's device information");
  add_device_option(info);
  info->callback(
      [&] { result = load_skf_library() == nullptr ? exit_failed : run_info(options, device); });

  static std::string label;
  auto* set_label = app.add_subcommand("label", "Set a token's label (at most 31 characters)");
  add_device_option(set_label);
  set_label->add_option("text", label, "The new label")->required();
  set_label->callback([&] {
    result = load_skf_library() == nullptr ? exit_failed : run_label(options, device, label);
  });

  static std::string key_env = "ZQ5_DEVAUTH_KEY";
  static std::string key_text;
  static std::string new_key_env;
  auto* devauth = app.add_subcommand(
      "devauth", "Authenticate to a token with its device authentication key (SM4)");
  add_device_option(devauth);
  devauth->add_option("--key-env", key_env,
                      "Environment variable holding the key (default ZQ5_DEVAUTH_KEY)");
  devauth->add_option("--key", key_text,
                      "The key itself: 32 hex digits or 16 characters (visible to other users "
                      "of this machine; prefer the environment)");
  devauth->add_option("--change-key-env", new_key_env,
                      "After authenticating, set the key held in this environment variable");
  devauth->callback([&] {
    result = load_skf_library() == nullptr
                 ? exit_failed
                 : run_devauth(options, device, key_env, key_text, new_key_env);
  });

  static std::string apdu_hex;
  auto* transmit = app.add_subcommand("transmit", "Send a raw command APDU (hex) to a token");
  add_device_option(transmit);
  transmit->add_option("apdu", apdu_hex, "Command APDU in hex, e.g. 80500000000008")->required();
  transmit->callback([&] {
    result = load_skf_library() == nullptr ? exit_failed : run_transmit(options, device, apdu_hex);
  });
}

}  // namespace zq5::cli
