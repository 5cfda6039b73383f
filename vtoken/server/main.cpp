// SPDX-License-Identifier: Apache-2.0
// zq5-vtoken: a virtual mass-storage Q5 token served on a local SOCK_SEQPACKET socket.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "core/scsi_target.h"
#include "core/store.h"
#include "server/options.h"
#include "server/token_server.h"

namespace {

// The socket file name: the serial number in lower case; anything a token was told by
// "SetSerialNumber" that is not a letter, digit, '-' or '_' becomes '_'.
std::string socket_name_of(const std::string& serial) {
  std::string name;
  for (const char ch : serial) {
    const auto c = static_cast<unsigned char>(ch);
    name += (c < 0x80 && std::isalnum(c)) || ch == '-' || ch == '_'
                ? static_cast<char>(std::tolower(c))
                : '_';
  }
  return name.empty() ? std::string("_") : name;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT keep their default action until the server takes them over a signalfd,
  // just before it creates its first file: nothing before that may outlive a stop request.
  static_cast<void>(signal(SIGPIPE, SIG_IGN));

  zq5::vtoken::server_options options;
  if (const int rc = zq5::vtoken::parse_options(argc, argv, options); rc >= 0) return rc;

  zq5::vtoken::target_config config;
  config.hardware.hw_major = options.hw_major;
  config.hardware.hw_minor = options.hw_minor;
  config.hardware.fw_major = options.fw_major;
  config.hardware.fw_minor = options.fw_minor;
  config.hardware.max_buffer = options.max_buffer;
  config.max_transfer = options.max_transfer;
  config.hardware.list_page_names = options.list_page;
  config.hardware.rsa_key_pool = options.rsa_key_pool;
  zq5::vtoken::token_content& content = config.token;
  content.serial = options.serial;
  if (options.label) content.label = *options.label;
  if (options.oem_label) zq5::vtoken::put_oem_label(content, *options.oem_label);
  if (options.devauth_key) content.devauth_key = *options.devauth_key;

  std::unique_ptr<zq5::vtoken::token_store> store;
  if (options.state_dir) {
    std::string error;
    bool created = false;
    store = zq5::vtoken::token_store::open_directory(*options.state_dir, content, &error, &created);
    if (!store) {
      static_cast<void>(std::fprintf(stderr, "zq5-vtoken: %s\n", error.c_str()));
      return 1;
    }
    if (!created) {
      const std::string& stored = store->content().serial;
      if (options.serial_given && stored != options.serial) {
        static_cast<void>(
            std::fprintf(stderr, "zq5-vtoken: state directory %s holds token %s, not %s\n",
                         options.state_dir->c_str(), stored.c_str(), options.serial.c_str()));
        return 1;
      }
      if (options.label || options.oem_label || options.devauth_key)
        static_cast<void>(
            std::fprintf(stderr,
                         "zq5-vtoken: existing state kept; --label, --oem-label and the device "
                         "authentication key only apply to a new token\n"));
    }
  } else {
    store = zq5::vtoken::token_store::in_memory(content);
  }

  const std::string name = socket_name_of(store->content().serial);
  zq5::vtoken::scsi_target target(config, std::move(store));
  zq5::vtoken::token_server server(options, target);
  return server.run(name);
}
