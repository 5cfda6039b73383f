// SPDX-License-Identifier: Apache-2.0
// Starts the built zq5-vtoken and talks to it over its socket with the cable format.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cable/vcable.h"
#include "process_util.h"

namespace {

namespace fs = std::filesystem;
using zq5::vtoken::test::answer_request;
using zq5::vtoken::test::apdu_request;
using zq5::vtoken::test::bytes;
using zq5::vtoken::test::host_connection;
using zq5::vtoken::test::k_get_dev_info;
using zq5::vtoken::test::run_apdu;
using zq5::vtoken::test::token_process;

// Runs the real token program as a child process and plays the host on its Unix socket. A typical
// test starts a token in a fresh directory, waits for its ready line, connects, sends a command
// APDU in one request and fetches the answer with a second, then ends the process and checks its
// exit status and the files it left. The ready line has to come before a connect, and the exit
// before a trace is read or the same serial is started again. Faults, delays, traces and stored
// state are switched on by command-line options.
std::string hex_of(const bytes& b) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t v : b) {
    out += k_hex[v >> 4];
    out += k_hex[v & 0x0F];
  }
  return out;
}

class vtoken_process : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array. A new directory for each test keeps sockets and traces of tests running side by side
  // apart.
  void SetUp() override {
    char pattern[] = "/tmp/vtoken_proc_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The token objects are locals of the test body, so their destructors have already killed and
  // reaped a leftover child before its directory is removed here.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(vtoken_process, serves_inquiry_and_apdus_and_leaves_on_sigterm) {
  const fs::path socket_path = dir_ / "vt-proc_1.sock";
  const fs::path info_path = dir_ / "vt-proc_1.info";
  const fs::path trace_path = dir_ / "trace.txt";
  {
    // A socket left by a token that died: nobody listens, so the new token replaces it.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and close does not remove it, which is what leaves the stale
    // entry behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // And its .info, a regular file of this user: replaced as well.
    std::ofstream(info_path) << "channel=scsi\nserial=GONE\n";
  }
  // The serial is in mixed case while the expected file names are in lower case: "VT-Proc_1" has
  // to give "vt-proc_1.sock".
  token_process token(
      {"--dir", dir_.string(), "--serial", "VT-Proc_1", "--trace", trace_path.string()});
  // This blocks until the token announces itself. Reading the .info or connecting any earlier
  // would race with its start.
  const std::optional<std::string> line = token.first_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready " + socket_path.string());

  std::ifstream info_file(info_path);
  const std::string info_text((std::istreambuf_iterator<char>(info_file)), {});
  zq5::cable::token_info info;
  ASSERT_TRUE(zq5::cable::parse_info(info_text, info)) << info_text;
  EXPECT_EQ(info.channel, "scsi");
  EXPECT_EQ(info.vid, 0x5A51);
  EXPECT_EQ(info.pid, 0x0005);
  EXPECT_EQ(info.vendor, "ZELVAR");
  EXPECT_EQ(info.product, "Q5 Token");
  EXPECT_EQ(info.serial, "VT-Proc_1");
  // Nothing the token made is open to other users.
  for (const fs::path& path : {socket_path, info_path, trace_path}) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask covers the group and other permission bits. lstat looks at the entry itself, so a
    // symbolic link would not pass on the strength of its target.
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }

  host_connection host(socket_path.string());
  ASSERT_TRUE(host.connected());
  zq5::cable::scsi_request inquiry;
  inquiry.sequence = 1;
  inquiry.dir = zq5::cable::direction::in;
  inquiry.cdb_length = 12;
  inquiry.cdb[0] = 0x12;
  // Byte 4 is the INQUIRY allocation length, 0x80 = 128, the same as the transfer length below.
  inquiry.cdb[4] = 0x80;
  inquiry.transfer_length = 128;
  auto reply = host.exchange(inquiry);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 1u);
  EXPECT_EQ(reply->status, zq5::cable::k_scsi_good);
  ASSERT_GE(reply->data.size(), 32u);
  EXPECT_EQ(reply->data[0], 0x05);

  // A second host connection is served next to the first.
  host_connection other(socket_path.string());
  ASSERT_TRUE(other.connected());
  reply = other.exchange(apdu_request(2, k_get_dev_info));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 2u);
  EXPECT_EQ(reply->status, zq5::cable::k_scsi_good);
  reply = other.exchange(answer_request(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 3u);
  // A 3-byte frame header, 288 bytes of device information and the 2-byte status word make 293
  // bytes.
  ASSERT_EQ(reply->data.size(), 3u + 288 + 2);
  EXPECT_EQ(reply->data[0], 0x12);
  // The serial sits at offset 164 of the information, behind the 3-byte header. The string is
  // built up to the first null, so the field has to be null-terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply->data[3 + 164])), "VT-Proc_1");
  EXPECT_EQ(reply->data[reply->data.size() - 2], 0x90);

  // wait_exit gives -1 for a process killed by a signal, so the 0 shows that the token caught
  // SIGTERM and left by itself, removing its socket and .info.
  token.signal(SIGTERM);
  EXPECT_EQ(token.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(fs::exists(info_path));

  // Read only after the exit, when the token can write nothing more to it.
  std::ifstream trace_file(trace_path);
  std::string first;
  std::string second;
  std::getline(trace_file, first);
  std::getline(trace_file, second);
  EXPECT_EQ(first, "> 80040000000000");
  // The trace holds the answer without its frame header: "< " and two hex digits for each of 288 +
  // 2 bytes.
  EXPECT_EQ(second.size(), 2u + 2 * 290);
  EXPECT_EQ(second.substr(0, 14), "< 010001005A65");  // versions, then "Ze" of the manufacturer
  EXPECT_EQ(second.substr(second.size() - 4), "9000");
}

TEST_F(vtoken_process, second_token_of_the_same_serial_is_refused) {
  token_process first({"--dir", dir_.string(), "--serial", "TWIN"});
  ASSERT_TRUE(first.first_line());
  token_process second({"--dir", dir_.string(), "--serial", "TWIN"});
  EXPECT_EQ(second.wait_exit(), 1);
  // The refused start left the running token's files alone.
  EXPECT_TRUE(fs::exists(dir_ / "twin.sock"));
  EXPECT_TRUE(fs::exists(dir_ / "twin.info"));
  // A file can outlast its process, so only a successful connect shows that the first token is
  // still listening.
  host_connection host((dir_ / "twin.sock").string());
  EXPECT_TRUE(host.connected());
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(vtoken_process, injected_faults_drop_corrupt_and_vanish) {
  token_process token({"--dir", dir_.string(), "--serial", "FAULTY", "--drop-answer", "1",
                       "--corrupt-answer", "2", "--vanish-after", "4"});
  const std::optional<std::string> line = token.first_line();
  ASSERT_TRUE(line);
  host_connection host((dir_ / "faulty.sock").string());
  ASSERT_TRUE(host.connected());

  // APDU 1: the command is taken, the reply to its answer read never comes. The token keeps the
  // answer: the host's next read gets it, so the command need not run again.
  auto reply = host.exchange(apdu_request(10, k_get_dev_info));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, zq5::cable::k_scsi_good);
  // Sent and received separately, because exchange would wait its default 5 seconds for a reply
  // that is meant to be missing.
  host.send(answer_request(11));
  EXPECT_FALSE(host.receive(300));
  reply = host.exchange(answer_request(12));
  ASSERT_TRUE(reply);
  // Sequence 12, not 11, shows that this is the reply to the second read and not the dropped one
  // arriving late.
  EXPECT_EQ(reply->sequence, 12u);
  ASSERT_EQ(reply->data.size(), 3u + 288 + 2);
  EXPECT_EQ(reply->data[0], 0x12);

  // APDU 2: answered, but the frame does not start with 0x12.
  reply = host.exchange(apdu_request(13, k_get_dev_info));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 13u);
  reply = host.exchange(answer_request(14));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 14u);
  ASSERT_FALSE(reply->data.empty());
  EXPECT_NE(reply->data[0], 0x12);

  // APDU 3: a clean exchange.
  ASSERT_TRUE(host.exchange(apdu_request(15, k_get_dev_info)));
  reply = host.exchange(answer_request(16));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data[0], 0x12);
  EXPECT_EQ(reply->data.size(), 3u + 288 + 2);

  // APDU 4: the token is unplugged before it answers.
  host.send(apdu_request(17, k_get_dev_info));
  bool closed = false;
  // receive returns nothing both on a time-out and on a hang-up; the closed flag tells them apart.
  EXPECT_FALSE(host.receive(5000, &closed));
  EXPECT_TRUE(closed);
  // No signal was sent: the token ends by itself with status 0 and still removes its files.
  EXPECT_EQ(token.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "faulty.sock"));
  EXPECT_FALSE(fs::exists(dir_ / "faulty.info"));
}

TEST_F(vtoken_process, state_directory_keeps_the_token_across_restarts) {
  const std::string state = (dir_ / "state").string();
  // A 7-byte header whose last byte, 0x04, is the length of the four label bytes "kept" behind it.
  const bytes set_label = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 'k', 'e', 'p', 't'};
  {
    token_process token({"--dir", dir_.string(), "--serial", "KEEP", "--state", state});
    ASSERT_TRUE(token.first_line());
    host_connection host((dir_ / "keep.sock").string());
    ASSERT_TRUE(host.exchange(apdu_request(1, set_label)));
    auto reply = host.exchange(answer_request(2));
    ASSERT_TRUE(reply);
    // Tag 0x12, length 0x0002, then the status word 9000: success without data.
    EXPECT_EQ(bytes(reply->data.begin(), reply->data.end()), (bytes{0x12, 0x00, 0x02, 0x90, 0x00}));
    token.signal(SIGTERM);
    // The restart below uses the same serial, which is refused while its first token still runs,
    // so the exit has to be complete.
    ASSERT_EQ(token.wait_exit(), 0);
  }
  // Without --serial the stored token comes back under its own name.
  token_process token({"--dir", dir_.string(), "--state", state});
  const std::optional<std::string> line = token.first_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready " + (dir_ / "keep.sock").string());
  host_connection host((dir_ / "keep.sock").string());
  ASSERT_TRUE(host.exchange(apdu_request(1, k_get_dev_info)));
  auto reply = host.exchange(answer_request(2));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->data.size(), 3u + 288 + 2);
  // The label is read back from offset 132 of the device information, behind the 3-byte header.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply->data[3 + 132])), "kept");
  token.signal(SIGTERM);
  EXPECT_EQ(token.wait_exit(), 0);

  // A different serial for the same state is a mistake, reported at start.
  token_process wrong({"--dir", dir_.string(), "--serial", "OTHER", "--state", state});
  // The previous token has already exited, so the refusal cannot come from a name still in use.
  EXPECT_EQ(wrong.wait_exit(), 1);
}

}  // namespace

namespace {

// The PIN commands' data shows in a trace only when secrets were asked for, and then exactly as
// the host sent it.
TEST_F(vtoken_process, pin_blocks_show_in_the_trace_only_when_asked) {
  using zq5::vtoken::test::case2e;
  using zq5::vtoken::test::case3e;
  using zq5::vtoken::test::case4e;
  using zq5::vtoken::test::data_of;
  using zq5::vtoken::test::sw_of;
  using zq5::vtoken::test::text;
  // Application "T", administrator PIN "123456", user PIN "654321", 5 tries each, rights 0xFF.
  bytes record(80, 0);
  // The record is zeroed first, so unused bytes are null. The name starts at 0, the administrator
  // PIN at 32 with its tries at 51, the user PIN at 52 with its tries at 71, and the rights at 72.
  record[0] = 'T';
  std::copy_n("123456", 6, record.begin() + 32);
  record[51] = 5;
  std::copy_n("654321", 6, record.begin() + 52);
  record[71] = 5;
  record[72] = 0xFF;

  // Each pass starts its own token with the same serial and no --state, so the second one has to
  // accept the creation of "T" again.
  for (const bool secrets : {false, true}) {
    SCOPED_TRACE(secrets ? "unmasked" : "masked");
    const fs::path trace_path = dir_ / (secrets ? "open.txt" : "masked.txt");
    std::vector<std::string> args = {"--dir",    dir_.string(), "--serial",
                                     "PINTRACE", "--trace",     trace_path.string()};
    if (secrets) args.emplace_back("--trace-secrets");
    token_process token(args);
    ASSERT_TRUE(token.first_line()) << token.error_text();
    host_connection host((dir_ / "pintrace.sock").string());
    // run_apdu takes this by reference and raises it by two when both requests go out, one for the
    // command and one for the answer read.
    std::uint32_t sequence = 1;
    const bytes create = case3e(0x80, 0x20, 0x00, 0x00, record);
    ASSERT_EQ(sw_of(run_apdu(host, sequence, create)), 0x9000);
    const bytes opened = run_apdu(host, sequence, case4e(0x80, 0x26, 0x00, 0x00, text("T"), 10));
    // Ten bytes of data and the status word. Bytes 8 and 9 go in front of the proof in the verify
    // command below.
    ASSERT_EQ(opened.size(), 12u);
    const bytes challenge = data_of(run_apdu(host, sequence, case2e(0x80, 0x50, 0x00, 0x00, 8)));
    ASSERT_EQ(challenge.size(), 8u);
    bytes data = {opened[8], opened[9]};
    // The proof is computed from the challenge just fetched, so that command has to run first.
    const bytes proof =
        zq5::vtoken::test::host_pin_block(zq5::vtoken::test::host_pin_key("654321"), challenge);
    data.insert(data.end(), proof.begin(), proof.end());
    const bytes verify = case3e(0x80, 0x18, 0x00, 0x01, data);
    ASSERT_EQ(sw_of(run_apdu(host, sequence, verify)), 0x9000);
    token.signal(SIGTERM);
    ASSERT_EQ(token.wait_exit(), 0);

    const std::string trace = zq5::vtoken::test::read_text(trace_path.string());
    for (const bytes& sent : {create, verify}) {
      // The 7 header bytes stay readable in both modes. When masked, each later byte becomes two
      // stars, so the line keeps its length.
      const std::string header = "> " + hex_of(bytes(sent.begin(), sent.begin() + 7));
      const std::string masked = header + std::string(2 * (sent.size() - 7), '*') + "\n";
      const std::string open = "> " + hex_of(sent) + "\n";
      // The newline belongs to the searched text, so a line with extra characters at its end does
      // not match.
      EXPECT_NE(trace.find(secrets ? open : masked), std::string::npos) << trace;
      if (!secrets) {
        EXPECT_EQ(trace.find(hex_of(proof)), std::string::npos);
      }
    }
  }
}

// Keys that the host hands to the token, and a private key that the token hands back, reach the
// trace file of a running token only when secrets were asked for.
TEST_F(vtoken_process, keys_show_in_the_trace_only_when_asked) {
  using zq5::vtoken::test::case3e;
  using zq5::vtoken::test::case4e;
  using zq5::vtoken::test::data_of;
  using zq5::vtoken::test::pattern;
  using zq5::vtoken::test::sw_of;
  const bytes address = {0x00, 0x01, 0x00, 0x01};  // app and container
  const bytes sm4 = {0x00, 0x00, 0x04, 0x01};      // SGD_SM4_ECB
  const bytes session_key = pattern(32, 0x11);
  bytes set_key = address;
  set_key.insert(set_key.end(), sm4.begin(), sm4.end());
  set_key.insert(set_key.end(), session_key.begin(), session_key.end());
  const bytes rsa_private = pattern(600, 0x22);
  const bytes sm2_record = pattern(200, 0x44);
  const bytes ext_rsa_header = address;
  const bytes sent[] = {
      case4e(0xC0, 0x12, 0x00, 0x00, set_key, 0),      // SetSessionKey with a value
      case3e(0xD0, 0x20, 0x01, 0x00, ext_rsa_header),  // ImportExtRSAKeyPair header
      case3e(0xC0, 0x20, 0x01, 0x00, rsa_private),     // and its key data
      case3e(0xC0, 0x84, 0x02, 0x00, sm2_record),      // ImportExtECCKeyPairToRam
  };
  const bytes secrets[] = {session_key, rsa_private, sm2_record};
  const bytes generate = case4e(0xC0, 0x80, 0x02, 0x01, bytes{0x01, 0x00}, 0);  // GenExtSM2KeyPair

  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "unmasked" : "masked");
    const fs::path trace_path = dir_ / (open ? "open.txt" : "masked.txt");
    std::vector<std::string> args = {"--dir",    dir_.string(), "--serial",
                                     "KEYTRACE", "--trace",     trace_path.string()};
    if (open) args.emplace_back("--trace-secrets");
    token_process token(args);
    ASSERT_TRUE(token.first_line()) << token.error_text();
    host_connection host((dir_ / "keytrace.sock").string());
    std::uint32_t sequence = 1;
    // Refused or not, every command is traced as it came.
    for (const bytes& apdu : sent) EXPECT_NE(sw_of(run_apdu(host, sequence, apdu)), 0u);
    const bytes generated = run_apdu(host, sequence, generate);
    ASSERT_EQ(sw_of(generated), 0x9000);
    const bytes private_part = data_of(generated);
    ASSERT_EQ(private_part.size(), 64u);
    token.signal(SIGTERM);
    ASSERT_EQ(token.wait_exit(), 0);

    const std::string trace = zq5::vtoken::test::read_text(trace_path.string());
    ASSERT_NE(trace.find("> " + hex_of(bytes(generate.begin(), generate.begin() + 4))),
              std::string::npos)
        << trace;
    for (const bytes& key : secrets) {
      EXPECT_EQ(trace.find(hex_of(key)) != std::string::npos, open) << hex_of(key) << "\n" << trace;
    }
    // The private number is right-aligned in 64 bytes: its 32 bytes never show masked.
    const bytes number(private_part.begin() + 32, private_part.end());
    EXPECT_EQ(trace.find(hex_of(number)) != std::string::npos, open) << trace;
    if (!open) {
      EXPECT_NE(trace.find("< " + std::string(128, '*') + "9000\n"), std::string::npos) << trace;
    }
  }
}

TEST_F(vtoken_process, delayed_replies_keep_their_order) {
  token_process token({"--dir", dir_.string(), "--serial", "SLOW", "--delay-ms", "400"});
  ASSERT_TRUE(token.first_line());
  host_connection host((dir_ / "slow.sock").string());
  ASSERT_TRUE(host.connected());
  // Both requests are sent before a reply is read, so the token has two delayed replies
  // outstanding and could mix up their order.
  host.send(apdu_request(1, k_get_dev_info));
  host.send(answer_request(2));
  // 100 ms is well inside the 400 ms delay, so a reply now would mean that the delay was not
  // applied.
  EXPECT_FALSE(host.receive(100));  // not yet
  auto first = host.receive(5000);
  auto second = host.receive(5000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->data.size(), 3u + 288 + 2);
  token.signal(SIGTERM);
  EXPECT_EQ(token.wait_exit(), 0);
}

}  // namespace
