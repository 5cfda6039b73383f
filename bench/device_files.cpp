// SPDX-License-Identifier: Apache-2.0
// A 65535-byte file written and read back through SKF_WriteFile and SKF_ReadFile against the
// same command pieces ("WriteFile" and "ReadFile" of one transfer block each, framed as the
// library frames them) sent over a bare SCSI channel, on the same virtual token (hardware
// version 2: no pause before answers), in one run: what the library adds on top of the channel.
#include <benchmark/benchmark.h>

#include <zelvar_q5/skf.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "platform/scsi_channel.h"
#include "side_by_side.h"
#include "token_process.h"

namespace {

constexpr char k_serial[] = "Q5BENCHF";
constexpr char k_app[] = "BENCH";
constexpr char k_file[] = "bench";
constexpr std::uint32_t k_size = 65535;
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;

zq5::bench::token_process token;

void put_be16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// An extended APDU in its channel frame.
std::vector<std::uint8_t> framed(std::uint8_t ins, const std::vector<std::uint8_t>& data,
                                 std::int32_t le) {
  std::vector<std::uint8_t> apdu = {0x80, ins, 0x00, 0x00, 0x00};
  put_be16(apdu, static_cast<std::uint32_t>(data.size()));
  apdu.insert(apdu.end(), data.begin(), data.end());
  if (le >= 0) put_be16(apdu, static_cast<std::uint32_t>(le));
  std::vector<std::uint8_t> frame = {0x12};
  put_be16(frame, static_cast<std::uint32_t>(apdu.size()));
  frame.insert(frame.end(), apdu.begin(), apdu.end());
  return frame;
}

struct paths {
  DEVHANDLE handle = nullptr;
  HAPPLICATION app = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::uint32_t block = 0;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(k_size);
  std::vector<std::uint8_t> back = std::vector<std::uint8_t>(k_size);
  std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(k_answer_read);
  std::vector<std::vector<std::uint8_t>> writes;  // the raw path's frames, built once
  std::vector<std::vector<std::uint8_t>> reads;

  const char* open() {
    if (SKF_ConnectDev(const_cast<char*>(k_serial), &handle) != SAR_OK) return "no connection";
    DEVINFO info{};
    if (SKF_GetDevInfo(handle, &info) != SAR_OK || info.MaxBufferSize <= 32) return "no info";
    block = info.MaxBufferSize;
    char pin[] = "123456";
    char name[] = "BENCH";
    if (SKF_CreateApplication(handle, name, pin, 5, pin, 5, SECURE_ANYONE_ACCOUNT, &app) !=
        SAR_OK) {
      return "SKF_CreateApplication failed";
    }
    char file[] = "bench";
    if (SKF_CreateFile(app, file, k_size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK) {
      return "SKF_CreateFile failed";
    }
    for (std::uint32_t i = 0; i < k_size; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(token.socket(), &failure);
    if (!channel) return failure;
    // The application's identifier, from an "OpenApplication" of our own.
    std::vector<std::uint8_t> name_bytes(k_app, k_app + std::strlen(k_app));
    std::vector<std::uint8_t> open_frame = framed(0x26, name_bytes, 10);
    if (!exchange(open_frame) || answer[1] != 0 || answer[2] != 12) return "no identifier";
    const std::uint32_t id = static_cast<std::uint32_t>(answer[3 + 8]) << 8 | answer[3 + 9];
    const std::size_t name_length = std::strlen(k_file);
    for (std::uint32_t offset = 0; offset < k_size; offset += block) {
      const std::uint32_t piece = std::min(block, k_size - offset);
      std::vector<std::uint8_t> w;
      put_be16(w, id);
      put_be16(w, offset);
      put_be16(w, static_cast<std::uint32_t>(name_length));
      w.insert(w.end(), k_file, k_file + name_length);
      put_be16(w, piece);
      w.insert(w.end(), data.begin() + offset, data.begin() + offset + piece);
      writes.push_back(framed(0x3A, w, -1));
      std::vector<std::uint8_t> r;
      put_be16(r, id);
      put_be16(r, offset);
      put_be16(r, piece);
      put_be16(r, static_cast<std::uint32_t>(name_length));
      r.insert(r.end(), k_file, k_file + name_length);
      reads.push_back(framed(0x38, r, static_cast<std::int32_t>(piece)));
    }
    return nullptr;
  }

  void close() {
    if (handle != nullptr) SKF_DisConnectDev(handle);
    handle = nullptr;
    channel.reset();
  }

  // One framed command out and its answer in, which must end in 9000.
  bool exchange(std::vector<std::uint8_t>& frame) {
    using zq5::platform::scsi_outcome;
    const auto sent =
        channel->execute(zq5::bench::k_apdu_out, zq5::platform::scsi_direction::out, frame.data(),
                         static_cast<std::uint32_t>(frame.size()), k_timeout_ms);
    const auto got = channel->execute(zq5::bench::k_answer_in, zq5::platform::scsi_direction::in,
                                      answer.data(), k_answer_read, k_timeout_ms);
    const std::uint32_t n = got.transferred;
    return sent.kind == scsi_outcome::completed && sent.scsi_status == 0 &&
           got.kind == scsi_outcome::completed && got.scsi_status == 0 && n >= 5 &&
           n <= k_answer_read && answer[0] == 0x12 &&
           (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) == n - 3 &&
           answer[n - 2] == 0x90 && answer[n - 1] == 0x00;
  }

  bool raw_once() {
    for (auto& w : writes) {
      if (!exchange(w)) return false;
    }
    std::uint32_t at = 0;
    for (auto& r : reads) {
      if (!exchange(r)) return false;
      const std::uint32_t n = (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) - 2;
      if (at + n > k_size) return false;
      std::memcpy(back.data() + at, answer.data() + 3, n);
      at += n;
    }
    return at == k_size && back == data;
  }

  bool library_once() {
    char file[] = "bench";
    if (SKF_WriteFile(app, file, 0, data.data(), k_size) != SAR_OK) return false;
    ULONG length = k_size;
    return SKF_ReadFile(app, file, 0, k_size, back.data(), &length) == SAR_OK && length == k_size &&
           back == data;
  }
};

paths bench_paths;

// The library and the bare exchange alternately, each call timed on its own.
void library_vs_raw_64k(benchmark::State& state) {
  zq5::bench::side_by_side timer;
  for (auto _ : state) {
    if (!timer.round([] { return bench_paths.library_once(); },
                     [] { return bench_paths.raw_once(); })) {
      state.SkipWithError("a transfer failed or read back other bytes");
      break;
    }
  }
  // lib_vs_raw at least 0.95: the library costs at most 5% over the bare channel.
  timer.report(state, "bytes", 2.0 * k_size);
}

}  // namespace

int main(int argc, char** argv) {
  return zq5::bench::run_against_token(argc, argv, token, k_serial, {}, bench_paths, [] {
    benchmark::RegisterBenchmark("library_vs_raw_64k", library_vs_raw_64k)->UseRealTime();
  });
}
