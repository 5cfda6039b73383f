// SPDX-License-Identifier: Apache-2.0
#include "skf/pin.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "frame/handles.h"
#include "frame/status.h"
#include "skf/answer_readers.h"
#include "skf/application.h"
#include "skf/pin_block.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

using challenge = std::array<std::uint8_t, k_challenge_size>;

// The largest remote-unblock challenge a caller may ask for.
constexpr ULONG k_remote_challenge_limit = 32;
// Command data is at most 65535 bytes, two of them the application identifier.
constexpr std::size_t k_max_prepared = 0xFFFF - 2;

// What the calls below keep of a resolved application handle: the connection its commands run on
// and the identifier they carry. The connection is borrowed from the handle path, not owned, so a
// value serves a single call and is not stored.
struct application_path {
  const frame::device_connection* connection = nullptr;
  std::uint16_t id = 0;
};

// The exported functions call this first, so a bad handle is reported ahead of any fault in the
// other arguments. The identifier is cut to the 16 bits it has in a command, and `out` stays
// untouched when the handle is not found.
result resolve(HAPPLICATION handle, application_path& out) {
  frame::handle_path path;
  if (const result found = resolve_application(handle, path); !found) return found;
  out = {path.connection, static_cast<std::uint16_t>(path.application->id)};
  return result::success();
}

// Has to pass before the type is narrowed to the one byte a command carries: without it 0x101
// would be cut to 0x01 and address a PIN the caller never named.
bool valid_type(ULONG type) {
  return type == ADMIN_TYPE || type == USER_TYPE;
}

// A PIN text of at most 16 characters, read no further than one past that.
result checked_pin(const char* pin, std::string_view& out) {
  if (pin == nullptr) return result::fail(failure::invalid_param);
  // Looking at 17 characters is enough to tell 16 from too many: a 16-character PIN gives 16 and
  // passes, a 40-character one gives 17 and is refused. An empty text passes with length 0.
  const std::size_t length = strnlen(pin, k_max_pin_length + 1);
  if (length > k_max_pin_length) return result::fail(failure::invalid_param);
  // The view points into the caller's text and copies nothing, so it must not outlive the call.
  out = std::string_view(pin, length);
  return result::success();
}

// Stops at the first PIN that fails, so both views are set only on success.
result checked_pins(const char* first, std::string_view& first_out, const char* second,
                    std::string_view& second_out) {
  if (const result ok = checked_pin(first, first_out); !ok) return ok;
  return checked_pin(second, second_out);
}

// 63Cx: a wrong PIN with x tries left.
result pin_outcome(const result& sent, ULONG* retries) {
  // Only a refusal by the token can carry a try count. Status 63C2 gives left = 2, which is stored
  // and turned into the wrong-PIN result; 63C0 gives 0. A negative value means some other status:
  // that, any other kind of failure and success fall through unchanged, with `retries` unwritten.
  if (sent.why() == failure::token) {
    if (const int left = frame::retries_left(sent.detail()); left >= 0) {
      if (retries != nullptr) *retries = static_cast<ULONG>(left);
      return result::wrong_pin(static_cast<std::uint32_t>(left));
    }
  }
  return sent;
}

// Each call asks the token for 8 new random bytes. verify and seal each make their own call, so no
// challenge serves two proofs.
result get_challenge(const frame::device_connection& connection, challenge& out) {
  apdu::command_ptr command = apdu::device_commands().gen_random(k_challenge_size);
  if (const result sent = apdu::run_command(connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  std::copy_n(answer.begin(), out.size(), out.begin());
  return result::success();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "VerifyPin": the challenge encrypted under the PIN's key.
result verify(const application_path& app, std::uint8_t type, std::string_view pin) {
  challenge nonce{};
  if (const result got = get_challenge(*app.connection, nonce); !got) return got;
  const std::optional<pin_key> key = pin_key::derive(pin);
  if (!key) return result::fail(failure::invalid_param);
  // The 2 length bytes, the 8 challenge bytes and the 0x80 take 11 of 16 bytes, so this is a
  // single SM4 block. The PIN enters it only through the key.
  const memory::wiped_bytes block = pin_block(nonce, *key);
  apdu::command_ptr command = apdu::pin_commands().verify_pin(app.id, type, block);
  // The result goes back unmapped; the callers pass it through pin_outcome to get the tries.
  return apdu::run_command(*app.connection, *command);
}

// A new PIN under the key of the PIN that authorises it, MACed with a fresh challenge.
struct sealed_pin {
  // The new PIN encrypted: 16 bytes for up to 13 characters, 32 bytes for 14 to 16.
  memory::wiped_bytes block;
  std::array<std::uint8_t, k_pin_mac_size> mac{};
};

// The key comes from the authorising PIN: the old PIN for a change, the administrator PIN for an
// unblock. The encrypted block does not depend on the challenge, but the MAC does, since the
// challenge starts its chain; that ties the pair to this one exchange.
result seal(const application_path& app, std::string_view authorising, std::string_view new_pin,
            sealed_pin& out) {
  challenge nonce{};
  if (const result got = get_challenge(*app.connection, nonce); !got) return got;
  const std::optional<pin_key> key = pin_key::derive(authorising);
  if (!key) return result::fail(failure::invalid_param);
  out.block = pin_block(bytes_of(new_pin), *key);
  out.mac = pin_mac(*key, nonce, new_pin);
  return result::success();
}

}  // namespace

result verify_pin(HAPPLICATION application, ULONG type, const char* pin, ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view text;
  if (!valid_type(type)) return result::fail(failure::invalid_param);
  if (const result ok = checked_pin(pin, text); !ok) return ok;
  return pin_outcome(verify(app, static_cast<std::uint8_t>(type), text), retries);
}

result change_pin(HAPPLICATION application, ULONG type, const char* old_pin, const char* new_pin,
                  ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  if (!valid_type(type)) return result::fail(failure::invalid_param);
  std::string_view old_text;
  std::string_view new_text;
  if (const result ok = checked_pins(old_pin, old_text, new_pin, new_text); !ok) return ok;
  const auto t = static_cast<std::uint8_t>(type);
  // The old PIN is proven first; a wrong one sends no change.
  if (const result verified = verify(app, t, old_text); !verified) {
    return pin_outcome(verified, retries);
  }
  sealed_pin sealed;
  // seal fetches a challenge of its own, so a complete change is four commands: challenge,
  // verification, challenge, change.
  if (const result ok = seal(app, old_text, new_text, sealed); !ok) return ok;
  apdu::command_ptr command = apdu::pin_commands().change_pin(app.id, t, sealed.block, sealed.mac);
  // A 63Cx answer to the change itself is reported the same way as one to the verification.
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

result get_pin_info(HAPPLICATION application, ULONG type, ULONG* max_retries,
                    ULONG* remaining_retries, BOOL* default_pin) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  // Both counts are required outputs; default_pin may be null and is then skipped.
  if (!valid_type(type) || max_retries == nullptr || remaining_retries == nullptr) {
    return result::fail(failure::invalid_param);
  }
  apdu::command_ptr command =
      apdu::pin_commands().get_pin_info(app.id, static_cast<std::uint8_t>(type));
  if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
  // The answer is parsed as a whole before an output is written, so a malformed one leaves the
  // caller's variables as they were.
  const std::optional<pin_info> info = read_pin_info(command->response_data());
  if (!info) return result::fail(failure::bad_answer);
  *max_retries = info->max_tries;
  *remaining_retries = info->remaining_tries;
  if (default_pin != nullptr) *default_pin = info->default_pin;
  return result::success();
}

result unblock_pin(HAPPLICATION application, const char* admin_pin, const char* new_user_pin,
                   ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view admin_text;
  std::string_view new_text;
  if (const result ok = checked_pins(admin_pin, admin_text, new_user_pin, new_text); !ok) {
    return ok;
  }
  // The administrator PIN is proven by the MAC alone: the token counts its tries.
  sealed_pin sealed;
  // A failure up to here sends no unblock and is returned as it is; only the unblock command's own
  // result can carry a try count.
  if (const result ok = seal(app, admin_text, new_text, sealed); !ok) return ok;
  apdu::command_ptr command = apdu::pin_commands().unblock_pin(app.id, sealed.block, sealed.mac);
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

// The application only leads to the device here: its identifier is not part of the command. The
// caller's buffer is written only after the command has succeeded.
result gen_remote_unblock_request(HAPPLICATION application, BYTE* random, ULONG length) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  // No zero length: Le 0 would ask the token for as much as it likes.
  if (random == nullptr || length == 0 || length >= k_remote_challenge_limit) {
    return result::fail(failure::invalid_param);
  }
  apdu::command_ptr command = apdu::device_commands().gen_random(length, true);
  if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  std::copy_n(answer.begin(), length, random);
  return result::success();
}

result remote_unblock_pin(HAPPLICATION application, const BYTE* data, ULONG length,
                          ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  if (data == nullptr || length == 0) return result::fail(failure::invalid_param);
  // Too much data has its own failure, apart from the invalid_param of missing data: 65533 bytes
  // pass, 65534 do not.
  if (length > k_max_prepared) return result::fail(failure::data_length);
  apdu::command_ptr command =
      apdu::pin_commands().remote_unblock_pin(app.id, std::span(data, length));
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

result clear_secure_state(HAPPLICATION application) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  apdu::command_ptr command = apdu::pin_commands().clear_secure_state(app.id);
  // No PIN is presented, so there is no try count to extract and the result skips pin_outcome.
  return apdu::run_command(*app.connection, *command);
}

result verify_pin_ms(HAPPLICATION application, ULONG type, const BYTE* data, ULONG length,
                     ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  if (!valid_type(type) || data == nullptr || length == 0) {
    return result::fail(failure::invalid_param);
  }
  if (length > k_max_prepared) return result::fail(failure::data_length);
  // The caller's bytes go out as given. Unlike verify_pin, this fetches no challenge and derives
  // no key, so the preparation must be complete before the call.
  apdu::command_ptr command = apdu::pin_commands().verify_pin_ms(
      app.id, static_cast<std::uint8_t>(type), std::span(data, length));
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

result change_pin_ms(HAPPLICATION application, ULONG type, const BYTE* first, ULONG first_length,
                     const BYTE* second, ULONG second_length, ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  // The second block may be absent, as null with length 0; the first may not.
  if (!valid_type(type) || first == nullptr || first_length == 0 ||
      (second == nullptr && second_length != 0)) {
    return result::fail(failure::invalid_param);
  }
  // The second block has 16 bytes of room in the command: a longer one is refused, not cut.
  if (second_length > k_max_pin_length || first_length > k_max_prepared - second_length) {
    // The cap on the second length is tested first, so the subtraction after it cannot wrap. With
    // a second block of 16 bytes the first may have at most 65517.
    return result::fail(failure::data_length);
  }
  apdu::command_ptr command = apdu::pin_commands().change_pin_ms(
      app.id, static_cast<std::uint8_t>(type), std::span(first, first_length),
      std::span(second, second_length));
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

result unblock_pin_ms(HAPPLICATION application, const BYTE* block, ULONG length,
                      const char* new_user_pin, ULONG* retries) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  if (block == nullptr || length == 0) return result::fail(failure::invalid_param);
  std::string_view new_text;
  // The new PIN travels as given, in 16 characters of room: a longer one is refused, not cut.
  if (const result ok = checked_pin(new_user_pin, new_text); !ok) return ok;
  // Block and PIN share the room of one command: a 6-character PIN leaves 65527 bytes for the
  // block. checked_pin has already held the PIN to 16, so the subtraction cannot wrap.
  if (length > k_max_prepared - new_text.size()) return result::fail(failure::data_length);
  apdu::command_ptr command =
      apdu::pin_commands().unblock_pin_ms(app.id, std::span(block, length), bytes_of(new_text));
  return pin_outcome(apdu::run_command(*app.connection, *command), retries);
}

}  // namespace zq5::skf
