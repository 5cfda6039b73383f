// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "frame/handles.h"
#include "frame/result.h"
#include "frame/status.h"
#include "inproc_tokens.h"
#include "skf/connection.h"
#include "skf/device_info.h"
#include "skf/handle_close.h"

namespace zq5::skf {
namespace {

// The numbers do not all share one order. The space total 00 01 00 00 is read big-endian and gives
// 65536, while the algorithm word 00 00 00 01 comes out as 0x01000000, its first byte taken as the
// lowest. Changing one reader to suit the other would break one of the two.
TEST(skf_device_record, reading_follows_the_token_byte_order) {
  device_record record{};
  record[224] = 0x08;  // maximum buffer 2048, big-endian
  record[225] = 0x00;
  const std::uint8_t total[] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(&record[216], total, 4);
  const std::uint8_t sym[] = {0x00, 0x00, 0x00, 0x01};
  std::memcpy(&record[200], sym, 4);
  std::memcpy(&record[164], "SN-1", 4);
  DEVINFO info{};
  record_to_devinfo(record, &info);
  // Both limits come from the same record field, each less its own overhead: 2048 - 32 = 2016 for
  // plain data and 2048 - 101 = 1947 for ECC data.
  EXPECT_EQ(ULONG{info.MaxBufferSize}, 2016U);
  EXPECT_EQ(ULONG{info.MaxECCBufferSize}, 1947U);
  EXPECT_EQ(ULONG{info.TotalSpace}, 65536U);
  EXPECT_EQ(ULONG{info.AlgSymCap}, 0x01000000U);
  EXPECT_STREQ(info.SerialNumber, "SN-1");

  // A token reporting a buffer below the overheads gets 0, not a wrapped size.
  record[224] = 0x00;
  // The field now holds 0x0020 = 32, which equals the first overhead and is less than the second.
  // Unsigned, 32 - 101 would give 4294967227, a size a caller might trust.
  record[225] = 0x20;
  record_to_devinfo(record, &info);
  EXPECT_EQ(ULONG{info.MaxBufferSize}, 0U);
  EXPECT_EQ(ULONG{info.MaxECCBufferSize}, 0U);
}

// Writing is not the mirror of reading. 0x1234 is stored as 34 12, which record_to_devinfo would
// read back as 0x3412, and no overhead is added. The expected bytes assume a little-endian host.
TEST(skf_device_record, writing_carries_host_order_and_fixed_words) {
  DEVINFO info{};
  info.MaxBufferSize = 0x00001234;
  info.FreeSpace = 0x01020304;
  info.Version = {3, 4};
  device_record record{};
  devinfo_to_record(info, record);
  EXPECT_EQ(record[224], 0x34);
  EXPECT_EQ(record[225], 0x12);
  EXPECT_EQ(record[220], 0x04);
  EXPECT_EQ(record[223], 0x01);
  // Nothing was set in info to give 01 00 02 at offsets 226 to 228; the writer supplies these
  // bytes itself.
  EXPECT_EQ(record[226], 0x01);
  EXPECT_EQ(record[227], 0x00);
  EXPECT_EQ(record[228], 0x02);
  EXPECT_EQ(record[2], 3);
  EXPECT_EQ(record[3], 4);
}

// The record's text fields have DEVINFO's widths and no room of their own for a terminator.
struct text_field {
  const char* name;
  std::size_t offset;  // in the record
  std::size_t width;
  // The span covers the whole array, so a test can also look behind the terminator, where a char
  // pointer would stop being of use. It points into the DEVINFO passed in, which must outlive it.
  std::span<const char> (*in)(const DEVINFO&);
};
// The fields lie back to back: 4 + 64 = 68, 68 + 64 = 132, 132 + 32 = 164. A copy that runs one
// byte too far therefore picks up its neighbour's text, which is what the tests below look for.
const text_field k_text_fields[] = {
    {"Manufacturer", 4, 64, [](const DEVINFO& i) { return std::span<const char>(i.Manufacturer); }},
    {"Issuer", 68, 64, [](const DEVINFO& i) { return std::span<const char>(i.Issuer); }},
    {"Label", 132, 32, [](const DEVINFO& i) { return std::span<const char>(i.Label); }},
    {"SerialNumber", 164, 32,
     [](const DEVINFO& i) { return std::span<const char>(i.SerialNumber); }},
};

// Each field is filled to its full width with a letter of its own, A to D, so that text from a
// wrong offset shows as a wrong letter.
TEST(skf_device_record, text_fields_end_with_a_zero_even_when_the_token_fills_them) {
  device_record record{};
  char fill = 'A';
  for (const text_field& f : k_text_fields) std::memset(&record[f.offset], fill++, f.width);
  DEVINFO info{};
  // The target starts out as 0x5A everywhere. Were it zero, a terminator that the conversion
  // forgot to write would go unnoticed.
  std::memset(&info, 0x5A, sizeof info);
  record_to_devinfo(record, &info);
  // The letters start over so that the expected text follows the order of the fill. A field of 64
  // must give 63 letters and a zero, one of 32 must give 31 and a zero.
  fill = 'A';
  for (const text_field& f : k_text_fields) {
    SCOPED_TRACE(f.name);
    const std::span<const char> field = f.in(info);
    ASSERT_EQ(field.size(), f.width);
    // The length search stops at the field's end, so a missing terminator fails the comparison
    // instead of reading on into the next field.
    EXPECT_EQ(std::string(field.data(), strnlen(field.data(), field.size())),
              std::string(f.width - 1, fill++));
    EXPECT_EQ(field.back(), '\0');
  }
  // Neighbouring fields keep their own values.
  EXPECT_EQ(info.HWVersion.major, 0);
  // The record holds zero here and info held 0x5A, so a 0 can only have been written by the
  // conversion.
  EXPECT_EQ(info.Version.minor, 0);
}

// Stale bytes after a token's terminator must come out as zeros, since a caller may copy or store
// the whole DEVINFO and not just its strings.
TEST(skf_device_record, nothing_behind_a_terminator_reaches_the_caller) {
  for (const text_field& f : k_text_fields) {
    SCOPED_TRACE(f.name);
    device_record record{};
    std::memset(&record[f.offset], 0xEE, f.width);
    // Three bytes are copied, the zero included, which leaves the field as 51 35 00 EE EE and so
    // on to its end.
    std::memcpy(&record[f.offset], "Q5\0", 3);
    DEVINFO info{};
    record_to_devinfo(record, &info);
    std::vector<char> expected(f.width, '\0');
    expected[0] = 'Q';
    expected[1] = '5';
    const std::span<const char> field = f.in(info);
    // The comparison covers the full width. A string comparison would stop at the first zero and
    // miss an 0xEE left behind it.
    EXPECT_TRUE(std::equal(field.begin(), field.end(), expected.begin(), expected.end()));
  }
}

class skf_device : public ::testing::Test {
 protected:
  // A failed connection is recorded but does not stop the test, as gtest's ASSERT macros cannot be
  // used in a function that returns a value; the caller then goes on with whatever handle it got.
  DEVHANDLE connect(const char* serial) {
    DEVHANDLE handle = nullptr;
    EXPECT_EQ(frame::to_status(connect_dev(serial, &handle)), static_cast<ULONG>(SAR_OK));
    return handle;
  }

  // Builds what dev_auth expects: it asks the token for 8 random bytes, pads them with zeros to
  // one 16-byte block and encrypts that with SM4 under the key. Call it anew before each dev_auth,
  // as each call fetches a new challenge. The answer is 10 bytes long, the challenge and a
  // two-byte status word, of which only the first 8 go into the block.
  std::array<std::uint8_t, 16> cryptogram(DEVHANDLE handle, const char* key_text) {
    std::uint8_t get_challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    std::uint8_t answer[16] = {};
    ULONG length = sizeof answer;
    EXPECT_EQ(
        frame::to_status(transmit(handle, get_challenge, sizeof get_challenge, answer, &length)),
        static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 10U);
    std::array<std::uint8_t, 16> block{};
    std::memcpy(block.data(), answer, 8);
    std::array<std::uint8_t, 16> key{};
    // Sixteen bytes are copied without looking for a terminator, so key_text must be at least that
    // long.
    std::memcpy(key.data(), key_text, 16);
    crypto::sm4_encrypt_ecb(key, block, block.size());
    return block;
  }

  test::inproc_tokens tokens;
};

TEST_F(skf_device, reads_the_device_information) {
  tokens.add("Q5T0001");
  DEVHANDLE handle = connect("Q5T0001");
  DEVINFO info{};
  ASSERT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "Q5T0001");
  EXPECT_STREQ(info.Manufacturer, "Zelvar");
  EXPECT_EQ(ULONG{info.MaxBufferSize}, 2016U);
  EXPECT_EQ(ULONG{info.DevAuthAlgId}, static_cast<ULONG>(SGD_SM4_ECB));

  // The number of commands so far is the yardstick: bad arguments must be refused in the library,
  // without a command to the token.
  const std::size_t sent = tokens.token("Q5T0001").apdus.size();
  EXPECT_EQ(frame::to_status(get_dev_info(handle, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(frame::to_status(get_dev_info(reinterpret_cast<DEVHANDLE>(0x999), &info)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(tokens.token("Q5T0001").apdus.size(), sent);
}

// DEVINFO has 32 bytes for the label, so 31 characters and the terminator are the most that can be
// read back whole.
TEST_F(skf_device, labels_up_to_31_characters) {
  tokens.add("Q5T0002");
  DEVHANDLE handle = connect("Q5T0002");
  const std::string longest(31, 'L');
  ASSERT_EQ(frame::to_status(set_label(handle, longest.c_str())), static_cast<ULONG>(SAR_OK));
  const auto& apdu = tokens.token("Q5T0002").apdus.back();
  ASSERT_EQ(apdu.size(), 7U + 31U);  // extended case 3: header, 00, length, the characters
  // The length sits in bytes 5 and 6, high byte first, so 31 shows up in byte 6.
  EXPECT_EQ(apdu[6], 31);
  DEVINFO info{};
  ASSERT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), longest);

  // Counted again only now, because the set and the read above sent commands of their own. The
  // check at the end covers the refusals in between: too long, null, empty and with control
  // characters.
  const std::size_t sent = tokens.token("Q5T0002").apdus.size();
  EXPECT_EQ(frame::to_status(set_label(handle, std::string(32, 'L').c_str())),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(frame::to_status(set_label(handle, nullptr)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // A label cannot be cleared: the command carries the label's bytes and the token refuses one
  // without data, so the library refuses an empty label before sending anything.
  EXPECT_EQ(frame::to_status(set_label(handle, "")), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Control characters are refused in the middle of the text and at its end, and 0x7F counts as
  // one although it lies above the printable range.
  for (const char* controlled : {"tab\there", "line\nbreak", "bell\a", "del\x7f"}) {
    EXPECT_EQ(frame::to_status(set_label(handle, controlled)),
              static_cast<ULONG>(SAR_INVALIDPARAMERR))
        << controlled;
  }
  EXPECT_EQ(tokens.token("Q5T0002").apdus.size(), sent);
  // Characters beyond ASCII are the caller's text encoding and pass unchanged.
  EXPECT_EQ(frame::to_status(set_label(handle, "\xc3\xa9t\xc3\xa9")), static_cast<ULONG>(SAR_OK));
}

// A token may use every byte of its text fields. Such texts lose their last character in DEVINFO,
// 64 becoming 63 and 32 becoming 31, but they still end in a zero.
TEST_F(skf_device, a_token_with_full_width_texts_gives_terminated_strings) {
  const std::string serial = "Q5FULL-0123456789-abcdefghijklmn";
  ASSERT_EQ(serial.size(), 32U);
  vtoken::target_config config;
  config.token.manufacturer = std::string(64, 'M');
  config.token.issuer = std::string(64, 'I');
  config.token.label = std::string(32, 'L');
  tokens.add(serial, config);
  // The device keeps its whole serial number as its name.
  DEVHANDLE handle = connect(serial.c_str());
  DEVINFO info{};
  ASSERT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  // Building a string from the array reads up to the first zero, so without a terminator the text
  // would run on into the next field and the comparison would fail.
  EXPECT_EQ(std::string(info.Manufacturer), std::string(63, 'M'));
  EXPECT_EQ(std::string(info.Issuer), std::string(63, 'I'));
  EXPECT_EQ(std::string(info.Label), std::string(31, 'L'));
  // The connection took all 32 characters, while the structure gives the name without its final
  // 'n'.
  EXPECT_EQ(std::string(info.SerialNumber), serial.substr(0, 31));
}

TEST_F(skf_device, a_short_or_long_device_record_is_never_success) {
  tokens.add("Q5T0009");
  DEVHANDLE handle = connect("Q5T0009");
  DEVINFO info{};
  // A pattern other than zero also reveals a failing call that clears the structure.
  std::memset(&info, 0xA5, sizeof info);
  const DEVINFO untouched = info;
  // The whole record is 288 bytes: the cases are nothing at all, one byte less and one byte more.
  for (const std::size_t length : {std::size_t{0}, std::size_t{287}, std::size_t{289}}) {
    SCOPED_TRACE(length);
    tokens.token("Q5T0009").faults.answer_length = static_cast<int>(length);
    EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  }
}

// The key change is open only after a successful dev_auth on the connection. Without it the
// library refuses by itself, as the unchanged command count shows.
TEST_F(skf_device, device_authentication_gates_the_key_change) {
  tokens.add("Q5T0003");
  DEVHANDLE handle = connect("Q5T0003");
  const std::uint8_t new_key[16] = {'8', '7', '6', '5', '4', '3', '2', '1',
                                    '8', '7', '6', '5', '4', '3', '2', '1'};

  auto wrong = cryptogram(handle, "0000000000000000");
  EXPECT_EQ(frame::to_status(dev_auth(handle, wrong.data(), 16)), 9U);  // 63C9: nine tries left
  const std::size_t sent = tokens.token("Q5T0003").apdus.size();
  EXPECT_EQ(frame::to_status(change_dev_auth_key(handle, new_key, 16)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(tokens.token("Q5T0003").apdus.size(), sent);

  auto right = cryptogram(handle, "1234567812345678");
  ASSERT_EQ(frame::to_status(dev_auth(handle, right.data(), 16)), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(frame::to_status(change_dev_auth_key(handle, new_key, 16)), static_cast<ULONG>(SAR_OK));
  auto old_key = cryptogram(handle, "1234567812345678");
  EXPECT_LT(frame::to_status(dev_auth(handle, old_key.data(), 16)), 16U);
  // This text is new_key as characters, so its acceptance shows that the change took effect on the
  // token.
  auto fresh = cryptogram(handle, "8765432187654321");
  EXPECT_EQ(frame::to_status(dev_auth(handle, fresh.data(), 16)), static_cast<ULONG>(SAR_OK));
}

// The low digit of a 63Cx status word is the number of tries left, and dev_auth returns that
// number as its status. At zero it would equal SAR_OK, so this one case needs a code of its own.
TEST_F(skf_device, last_try_failing_is_not_success) {
  vtoken::target_config config;
  config.token.devauth_tries_left = 1;
  tokens.add("Q5T0004", config);
  DEVHANDLE handle = connect("Q5T0004");
  auto wrong = cryptogram(handle, "0000000000000000");
  // 63C0 leaves no tries: reported as locked, never as 0 (SAR_OK).
  EXPECT_EQ(frame::to_status(dev_auth(handle, wrong.data(), 16)),
            static_cast<ULONG>(SAR_PIN_LOCKED));
  auto right = cryptogram(handle, "1234567812345678");
  EXPECT_EQ(frame::to_status(dev_auth(handle, right.data(), 16)),
            static_cast<ULONG>(SAR_PIN_LOCKED));
  // The right key is refused too once the tries are gone. The word is now 6983 instead of 63C0,
  // yet both come out as SAR_PIN_LOCKED; last_status_word keeps what the token really said.
  EXPECT_EQ(frame::last_status_word, 0x6983U);
}

TEST_F(skf_device, raw_transmit_passes_bytes_unchanged) {
  tokens.add("Q5T0005");
  DEVHANDLE handle = connect("Q5T0005");
  std::uint8_t command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::uint8_t answer[400] = {};
  // The length works both ways: the buffer's capacity on the way in, the answer's length on the
  // way out. It has to be set again before a call that needs another capacity.
  ULONG length = sizeof answer;
  ASSERT_EQ(frame::to_status(transmit(handle, command, sizeof command, answer, &length)),
            static_cast<ULONG>(SAR_OK));
  // The 288 bytes of the device record and the status word 90 00, which transmit leaves in place
  // for the caller.
  EXPECT_EQ(length, 290U);
  EXPECT_EQ(answer[288], 0x90);
  EXPECT_EQ(frame::to_status(transmit(handle, command, sizeof command, answer, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // A capacity far beyond any answer is no reason to fail a short one.
  length = 0xFFFFFFFFU;
  EXPECT_EQ(frame::to_status(transmit(handle, command, sizeof command, answer, &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 290U);
  // An answer longer than the caller's buffer is not copied; the caller learns its length.
  length = 100;
  // The calls above left an answer in the buffer; it is cleared so that a copy made in spite of
  // the error can be seen.
  std::fill(std::begin(answer), std::end(answer), 0);
  EXPECT_EQ(frame::to_status(transmit(handle, command, sizeof command, answer, &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 290U);
  EXPECT_EQ(answer[0], 0);
}

TEST_F(skf_device, closing_handles_by_kind) {
  tokens.add("Q5T0006");
  DEVHANDLE handle = connect("Q5T0006");
  frame::device_connection* connection = frame::registry().find_device(frame::device_id_of(handle));
  ASSERT_NE(connection, nullptr);
  // These objects are made directly in the host's tables and no command creates them, so the token
  // knows none of them. The digest hangs on the connection, the key and the MAC on a container
  // within an application.
  auto* digest_object = new frame::gm_sc_digest();
  connection->digests.append(digest_object);
  auto* app = new frame::application_object{"APP", 1, {}, {}, {}};
  connection->applications.append(app);
  auto* container = new frame::container_object{"C", 2, 1, {}, {}, {}};
  app->containers.append(container);
  auto* key_object = new frame::gm_sc_key(3);
  container->keys.append(key_object);
  auto* mac_object = new frame::gm_sc_mac(4);
  container->macs.append(mac_object);
  // The handles are taken while the objects exist, so that later calls can pass the same value
  // again without touching an object that is gone.
  HANDLE const digest = frame::handle_of(*digest_object);
  HANDLE const key = frame::handle_of(*key_object);
  HANDLE const mac = frame::handle_of(*mac_object);

  EXPECT_EQ(frame::to_status(close_handle(nullptr)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(frame::to_status(close_handle(digest)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(frame::to_status(close_handle(digest)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  // The token refuses to destroy a key it does not know: the key handle stays valid.
  const ULONG refused = frame::to_status(close_handle(key));
  EXPECT_NE(refused, static_cast<ULONG>(SAR_OK));
  // The last command is the destroy command, so the refusal came from the token and not from a
  // check in the library.
  EXPECT_EQ(tokens.token("Q5T0006").apdus.back()[1], 0xC4);
  // The same refusal again, and not SAR_INVALIDHANDLEERR, shows that the key is still registered
  // and a caller can retry.
  EXPECT_EQ(frame::to_status(close_handle(key)), refused);
  // A MAC goes whatever the token says.
  EXPECT_EQ(frame::to_status(close_handle(mac)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(frame::to_status(close_handle(mac)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

}  // namespace
}  // namespace zq5::skf
