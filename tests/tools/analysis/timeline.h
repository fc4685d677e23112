// Synthetic timelines for the analysis tests: FLV tag bodies of the common codecs, and a
// Sink that keeps every event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base/base.h"
#include "protocol/flv/probe_mark.h"
#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::analysis::test {

// Legacy AVC: frame type, codec 7, packet type, signed 24-bit composition time, data.
inline std::vector<uint8_t> avcFrame(bool key, int32_t compositionTime = 0, size_t size = 20) {
  const auto ct = static_cast<uint32_t>(compositionTime);
  std::vector<uint8_t> b(std::max<size_t>(size, 5), 0x41);
  b[0] = key ? 0x17 : 0x27;
  b[1] = 0x01;
  b[2] = uint8_t(ct >> 16);
  b[3] = uint8_t(ct >> 8);
  b[4] = uint8_t(ct);
  return b;
}
// A legacy AVC frame that carries the probe mark in front of a small picture.
inline std::vector<uint8_t> markedAvcFrame(bool key, uint64_t sendUs, uint64_t seq) {
  std::vector<uint8_t> b = {uint8_t(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
  const std::vector<uint8_t> mark = flv::WriteProbeMark(flv::ProbeCodec::kAvc, {sendUs, seq});
  b.insert(b.end(), {0, 0, 0, uint8_t(mark.size())});
  b.insert(b.end(), mark.begin(), mark.end());
  b.insert(b.end(), {0, 0, 0, 2, uint8_t(key ? 0x65 : 0x41), 0x88});
  return b;
}
inline std::vector<uint8_t> avcHeader(uint8_t profile = 0x64) {
  return {0x17, 0x00, 0, 0, 0, 0x01, profile, 0x00, 0x1f, 0xff};
}
inline std::vector<uint8_t> avcEnd() { return {0x17, 0x02, 0, 0, 0}; }
inline std::vector<uint8_t> aacFrame(size_t size = 10) {
  std::vector<uint8_t> b(std::max<size_t>(size, 2), 0x21);
  b[0] = 0xAF;
  b[1] = 0x01;
  return b;
}
inline std::vector<uint8_t> aacHeader() { return {0xAF, 0x00, 0x12, 0x10}; }
inline std::vector<uint8_t> mp3Frame() { return {0x2F, 0xFF, 0xFB, 0x90}; }

inline AVPacket packet(uint8_t type, uint32_t ts, std::vector<uint8_t> body) {
  AVPacket p;
  p.TypeID = type;
  p.Timestamp = ts;
  p.setBody(std::move(body));
  // Read from p.Body after setBody, because body has been moved from by then.
  p.Length = static_cast<uint32_t>(p.Body.size());
  return p;
}

struct Recorder : Sink {
  std::vector<PacketEvent> packets;
  std::vector<RateEvent> rates;
  std::vector<StallEvent> stalls;
  std::vector<AnomalyEvent> anomalies;
  std::vector<DtsOffsetEvent> dtsOffsets;
  std::vector<std::string> order;  // event names as they came

  void phase(std::string_view, double) override { order.push_back("phase"); }
  void packet(const PacketEvent& e) override {
    packets.push_back(e);
    order.push_back("packet");
  }
  void rate(const RateEvent& e) override {
    rates.push_back(e);
    order.push_back("rate");
  }
  void stall(const StallEvent& e) override {
    stalls.push_back(e);
    order.push_back("stall");
  }
  void anomaly(const AnomalyEvent& e) override {
    anomalies.push_back(e);
    order.push_back("anomaly");
  }
  void dtsOffset(const DtsOffsetEvent& e) override {
    dtsOffsets.push_back(e);
    order.push_back("dts_offset");
  }
};

}  // namespace pacelens::analysis::test
