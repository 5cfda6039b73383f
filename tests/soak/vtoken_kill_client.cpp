// SPDX-License-Identifier: Apache-2.0
// The host side of scripts/soak-vtoken-kills.sh: drives PIN tries and file writes against a
// zq5-vtoken that is killed at random moments, and after each restart checks that the token
// holds either the state of the last answered command or that of the command in flight.
//
//   vtoken_kill_client SOCKET RECORD setup    create the application and file, write RECORD
//   vtoken_kill_client SOCKET RECORD run      check the token against RECORD, then drive
//                                             commands until the token goes away
//
// RECORD holds "tries generation pending_tries pending_generation": what the token answered
// last, and what the command in flight (if any) would make of it (-1: nothing in flight).
// Exit status: 0 done or token gone, 1 inconsistent state, 2 usage or set-up failure.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "cable/vcable.h"
#include "test_util.h"

namespace {

using namespace zq5::vtoken::test;

// Compares the token's remaining PIN tries and file generation with a record kept on disk, then
// sends random commands that change one or the other. The expected outcome of each is saved as
// pending before the command goes out and as settled once the answer arrives, so the next run
// knows which states a kill may have left. Setup creates the state that the default record
// describes. A lost connection is an expected end of a run and gives exit status 0; a state or
// status word that does not fit gives 1.
constexpr std::uint32_t k_max_tries = 15;
// A multiple of 4, so the file holds exactly 475 copies of its generation number.
constexpr std::size_t k_file_size = 1900;  // one "WriteFile" command writes it whole
const std::string k_app = "SOAK";
const std::string k_user_pin = "good-pin";
const std::string k_admin_pin = "admin-pin";
const std::string k_file = "log";

// The pending pair describes the whole state after the command in flight, so a value that the
// command leaves alone is repeated. A write after generation 7 with 15 tries left is recorded as
// "15 7 15 8".
struct record {
  long tries = k_max_tries;
  long generation = 0;
  long pending_tries = -1;
  long pending_generation = -1;
};

// False when the file is missing or any of the four numbers cannot be read; r must not be used
// then.
bool load(const std::string& path, record& r) {
  std::ifstream in(path);
  return static_cast<bool>(in >> r.tries >> r.generation >> r.pending_tries >>
                           r.pending_generation);
}

// Writes a temporary file and renames it over the old one, so a reader finds either the whole old
// record or the whole new one. The inner block closes the stream, and so flushes it, before the
// rename.
void save(const std::string& path, const record& r) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << r.tries << ' ' << r.generation << ' ' << r.pending_tries << ' ' << r.pending_generation
        << '\n';
  }
  std::rename(temp.c_str(), path.c_str());
}

// Owns one connection and turns each APDU into two exchanges: one sends the command, the next
// fetches the answer. Copying is disabled because two owners would close the same descriptor.
class token_link {
 public:
  explicit token_link(const std::string& path) {
    // SOCK_SEQPACKET keeps message boundaries, so one send and one recv each carry a whole
    // message.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the last byte stays zero from the
    // initializer and ends the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 &&
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      // Makes connected() false and keeps the destructor from closing the descriptor a second
      // time.
      fd_ = -1;
    }
  }
  ~token_link() {
    if (fd_ >= 0) ::close(fd_);
  }
  token_link(const token_link&) = delete;
  token_link& operator=(const token_link&) = delete;
  bool connected() const { return fd_ >= 0; }

  // The answer (data, SW1 SW2) of one APDU; nothing once the token is gone.
  std::optional<bytes> apdu(const bytes& command) {
    zq5::cable::scsi_request out;
    out.sequence = sequence_++;
    out.dir = zq5::cable::direction::out;
    out.cdb_length = 12;
    const std::uint8_t apdu_out[12] = {0xFE, 0x01, 'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z', 0};
    std::memcpy(out.cdb, apdu_out, 12);
    // Three bytes go before the command: 0x12 and its length, high byte first. A command of 300
    // bytes starts with 12 01 2C.
    out.data.assign(command.size() + 3, 0);
    out.data[0] = 0x12;
    out.data[1] = static_cast<std::uint8_t>(command.size() >> 8);
    out.data[2] = static_cast<std::uint8_t>(command.size());
    std::copy(command.begin(), command.end(), out.data.begin() + 3);
    out.transfer_length = static_cast<std::uint32_t>(out.data.size());
    // Only the arrival of a reply counts here; the outcome of the command is read from the answer
    // fetched next.
    if (!exchange(out)) return std::nullopt;

    zq5::cable::scsi_request in;
    in.sequence = sequence_++;
    in.dir = zq5::cable::direction::in;
    in.cdb_length = 12;
    const std::uint8_t answer_in[12] = {0xFE, 0x02, 'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z', 0};
    std::memcpy(in.cdb, answer_in, 12);
    // Leaves ample room: the longest answer asked for is the file, 1900 bytes plus 2 of status and
    // 3 of header.
    in.transfer_length = 4096;
    const std::optional<zq5::cable::scsi_reply> reply = exchange(in);
    // Five bytes are the 3-byte header and a bare status word, so callers can rely on at least SW1
    // and SW2 being there.
    if (!reply || reply->data.size() < 5 || reply->data[0] != 0x12) return std::nullopt;
    return bytes(reply->data.begin() + 3, reply->data.end());
  }

 private:
  std::optional<zq5::cable::scsi_reply> exchange(const zq5::cable::scsi_request& request) {
    const zq5::cable::message_bytes message = zq5::cable::encode(request);
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
    // end the process before it could exit with 0.
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
      return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A token silent for 10 seconds is treated like one that is gone.
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    bytes buffer(zq5::cable::k_max_message);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    zq5::cable::scsi_reply reply;
    if (!zq5::cable::decode(
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), reply))
      return std::nullopt;
    return reply;
  }

  int fd_ = -1;
  std::uint32_t sequence_ = 1;
};

bytes id_of(std::uint16_t app) {
  return {static_cast<std::uint8_t>(app >> 8), static_cast<std::uint8_t>(app)};
}

bytes join(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The file of generation g: g as 4 big-endian bytes, repeated.
bytes generation_bytes(long g) {
  bytes out(k_file_size);
  // The shifts run 24, 16, 8, 0 in turn, so generation 258 repeats 00 00 01 02. Consecutive
  // generations differ in the last byte of every group, so a mix of old and new groups matches
  // neither.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(g) >> (24 - 8 * (i % 4)));
  return out;
}

std::optional<std::uint16_t> open_app(token_link& link) {
  const std::optional<bytes> a = link.apdu(case4e(0x80, 0x26, 0x00, 0x00, text(k_app), 10));
  // Ten data bytes and the status word make 12; the application ID is in bytes 8 and 9, high byte
  // first. A refusal and a dead link both come back as nullopt.
  if (!a || a->size() != 12 || sw_of(*a) != 0x9000) return std::nullopt;
  return static_cast<std::uint16_t>((*a)[8] << 8 | (*a)[9]);
}

bytes write_command(std::uint16_t app, long generation) {
  bytes d = id_of(app);
  d.insert(d.end(), {0, 0, 0, static_cast<std::uint8_t>(k_file.size())});
  d = join(d, text(k_file));
  // The content length goes ahead of the content, high byte first: 1900 is 07 6C.
  d.push_back(static_cast<std::uint8_t>(k_file_size >> 8));
  d.push_back(static_cast<std::uint8_t>(k_file_size));
  return case3e(0x80, 0x3A, 0x00, 0x00, join(d, generation_bytes(generation)));
}

// Verify (user PIN) or unblock (with the administrator PIN, to the same user PIN).
std::optional<bytes> pin_command(token_link& link, std::uint16_t app, bool right, bool unblock) {
  // Fetches an 8-byte challenge and builds the command without sending it, so the caller can save
  // the pending state first. The challenge goes into the verify block or the unblock MAC, so each
  // command needs its own.
  const std::optional<bytes> c = link.apdu(case2e(0x80, 0x50, 0x00, 0x00, 8));
  if (!c || sw_of(*c) != 0x9000) return std::nullopt;
  const bytes challenge = data_of(*c);
  if (unblock) {
    const bytes key = host_pin_key(k_admin_pin);
    return case3e(0x84, 0x1A, 0x00, 0x00,
                  join(join(id_of(app), host_pin_block(key, text(k_user_pin))),
                       host_pin_mac(key, challenge, text(k_user_pin))));
  }
  const bytes key = host_pin_key(right ? k_user_pin : "wrong-pin");
  return case3e(0x80, 0x18, 0x00, 0x01, join(id_of(app), host_pin_block(key, challenge)));
}

int setup(token_link& link, const std::string& record_path) {
  // Fixed offsets, with unused bytes left zero: name at 0, administrator PIN at 32 with its try
  // limit at 51, user PIN at 52 with its limit at 71.
  bytes r(80, 0);
  std::copy(k_app.begin(), k_app.end(), r.begin());
  std::copy(k_admin_pin.begin(), k_admin_pin.end(), r.begin() + 32);
  r[51] = k_max_tries;
  std::copy(k_user_pin.begin(), k_user_pin.end(), r.begin() + 52);
  r[71] = k_max_tries;
  r[72] = 0xFF;
  const std::optional<bytes> created = link.apdu(case3e(0x80, 0x20, 0x00, 0x00, r));
  const std::optional<std::uint16_t> app = open_app(link);
  if (!created || sw_of(*created) != 0x9000 || !app) return 2;
  bytes file(44, 0);
  std::copy(k_file.begin(), k_file.end(), file.begin());
  file[34] = static_cast<std::uint8_t>(k_file_size >> 8);
  file[35] = static_cast<std::uint8_t>(k_file_size);
  file[36] = 0xFF;
  file[40] = 0xFF;
  const std::optional<bytes> f = link.apdu(case3e(0x80, 0x30, static_cast<std::uint8_t>(*app >> 8),
                                                  static_cast<std::uint8_t>(*app), file));
  // Writes generation 0, so that token and file match the default record saved below: 15 tries,
  // generation 0, nothing pending.
  const std::optional<bytes> w = link.apdu(write_command(*app, 0));
  if (!f || sw_of(*f) != 0x9000 || !w || sw_of(*w) != 0x9000) return 2;
  save(record_path, record{});
  return 0;
}

// The token's tries and file generation; nullopt when it is gone or the file is not one
// generation throughout (then *torn is set).
std::optional<std::pair<long, long>> observe(token_link& link, std::uint16_t app, bool* torn) {
  const std::optional<bytes> info = link.apdu(case4e(0x80, 0x14, 0x00, 0x01, id_of(app), 3));
  // Three data bytes and the status word; the second data byte is the number of tries left.
  if (!info || info->size() != 5 || sw_of(*info) != 0x9000) return std::nullopt;
  bytes d = id_of(app);
  d.insert(d.end(),
           {0, 0, static_cast<std::uint8_t>(k_file_size >> 8),
            static_cast<std::uint8_t>(k_file_size), 0, static_cast<std::uint8_t>(k_file.size())});
  const std::optional<bytes> read =
      link.apdu(case4e(0x80, 0x38, 0x00, 0x00, join(d, text(k_file)), k_file_size));
  if (!read || sw_of(*read) != 0x9000 || read->size() != k_file_size + 2) return std::nullopt;
  const bytes content = data_of(*read);
  // Takes the generation from the first four bytes, then requires the whole file to equal that
  // generation's pattern.
  const long g = static_cast<long>(static_cast<std::uint32_t>(content[0]) << 24 |
                                   static_cast<std::uint32_t>(content[1]) << 16 |
                                   static_cast<std::uint32_t>(content[2]) << 8 | content[3]);
  if (content != generation_bytes(g)) {
    *torn = true;
    return std::nullopt;
  }
  return std::make_pair(static_cast<long>((*info)[1]), g);
}

int run(token_link& link, const std::string& record_path) {
  record r;
  if (!load(record_path, r)) {
    std::fprintf(stderr, "no record at %s\n", record_path.c_str());
    return 2;
  }
  const std::optional<std::uint16_t> app = open_app(link);
  if (!app) return 0;  // killed again before it could answer
  bool torn = false;
  const std::optional<std::pair<long, long>> seen = observe(link, *app, &torn);
  if (torn) {
    std::fprintf(stderr, "file holds parts of two generations\n");
    return 1;
  }
  if (!seen) return 0;
  const auto [tries, generation] = *seen;
  // With 15 tries answered and 14 in flight, both 15 and 14 pass, but nothing else. The test for
  // >= 0 keeps -1 from counting as a state.
  const bool tries_ok = tries == r.tries || (r.pending_tries >= 0 && tries == r.pending_tries);
  const bool file_ok = generation == r.generation ||
                       (r.pending_generation >= 0 && generation == r.pending_generation);
  std::printf(
      "check tries %ld (answered %ld, in flight %ld) generation %ld (answered %ld, in "
      "flight %ld): %s\n",
      tries, r.tries, r.pending_tries, generation, r.generation, r.pending_generation,
      tries_ok && file_ok ? "consistent" : "INCONSISTENT");
  if (!tries_ok || !file_ok) return 1;
  // What the token shows now becomes the settled state, whether or not the command in flight took
  // effect.
  r = {tries, generation, -1, -1};
  save(record_path, r);

  std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(generation));
  for (;;) {
    // Picks 0 to 3 write the file, 4 to 6 try a wrong PIN and 7 the right one. With no tries left,
    // 4 to 7 all unblock instead, while writes go on as before.
    const unsigned pick = random() % 8;
    std::optional<bytes> command;
    long expect_tries = r.tries;
    long expect_generation = r.generation;
    std::uint16_t expect_sw = 0x9000;
    if (pick < 4) {
      expect_generation = r.generation + 1;
      command = write_command(*app, expect_generation);
    } else if (r.tries == 0) {
      command = pin_command(link, *app, true, true);
      expect_tries = k_max_tries;
    } else {
      const bool right = pick == 7;
      command = pin_command(link, *app, right, false);
      expect_tries = right ? static_cast<long>(k_max_tries) : r.tries - 1;
      // The low four bits carry the tries left, which is why the limit is 15: a wrong PIN at 15
      // tries must answer 63CE, and at 1 try 63C0.
      if (!right) expect_sw = static_cast<std::uint16_t>(0x63C0 | expect_tries);
    }
    // Only the challenge request has failed, so nothing was in flight and the settled record still
    // holds.
    if (!command) return 0;
    r.pending_tries = expect_tries;
    r.pending_generation = expect_generation;
    // Must come before the send: a token killed after carrying out the command but before
    // answering would otherwise look inconsistent in the next run.
    save(record_path, r);
    const std::optional<bytes> answer = link.apdu(*command);
    if (!answer) return 0;  // gone with the command in flight: the record says what may be
    if (sw_of(*answer) != expect_sw) {
      std::fprintf(stderr, "status %04X, expected %04X\n", sw_of(*answer), expect_sw);
      return 1;
    }
    // Clears the pending pair, so the next run no longer accepts the state from before this
    // command.
    r = {expect_tries, expect_generation, -1, -1};
    save(record_path, r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET RECORD setup|run\n", argv[0]);
    return 2;
  }
  token_link link(argv[1]);
  // A run may find the token already killed and ends with 0; setup cannot do without it.
  if (!link.connected()) return std::string(argv[3]) == "run" ? 0 : 2;
  const std::string mode = argv[3];
  if (mode == "setup") return setup(link, argv[2]);
  if (mode == "run") return run(link, argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
