// libFuzzer target: the AEAD frame readers (shadowsocks, vmess body and response, vless response)
// and the datagram readers (shadowsocks UDP packets, trojan and length-prefixed frames) on
// arbitrary bytes, split at a point chosen by the input. The first half of the input is also
// sealed with the writer and must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs.hpp"

using namespace velmora::core;

namespace {

template <typename Decoder>
void drain(Decoder& dec, const uint8_t* data, size_t size, size_t split) {
  std::vector<uint8_t> window;
  size_t fed = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    FrameStep s = dec.next(window.data(), window.size());
    if (s.consumed > window.size()) __builtin_trap();
    if (s.result == FrameResult::Payload &&
        (s.payload < window.data() || s.payload + s.payloadSize > window.data() + window.size())) {
      __builtin_trap();
    }
    window.erase(window.begin(), window.begin() + static_cast<long>(s.consumed));
    if (s.result == FrameResult::Payload) continue;
    if (s.result != FrameResult::NeedMore || fed == size) return;
    size_t take = std::min(split, size - fed);
    window.insert(window.end(), data + fed, data + fed + take);
    fed += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = 1 + data[0] * 64u;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  static const Bytes key128 = bytesToKey("fuzz", 16);
  static const Bytes key256 = bytesToKey("fuzz", 32);

  SsDecoder ss;
  ss.init(data[0] & 1 ? AeadKind::Aes128Gcm : AeadKind::Chacha20Poly1305,
          data[0] & 1 ? key128 : key256);
  drain(ss, body, n, split);

  VmessRequestParams params;
  VmessResponseDecoder vr;
  vr.init(params);
  drain(vr, body, n, split);
  VmessChunkDecoder vc;
  vc.init(params.bodyKey, params.bodyIv);
  drain(vc, body, n, split);
  parseVlessResponse({body, n});

  std::vector<uint8_t> packet(body, body + n);
  if (auto opened = ssOpenPacket(AeadKind::Aes128Gcm, key128, packet.data(), packet.size())) {
    if (opened->data() < packet.data() || opened->data() + opened->size() > packet.data() + n) {
      __builtin_trap();
    }
  }
  auto trojan = parseTrojanUdpFrame({body, n});
  if (trojan.result == FrameResult::Payload &&
      (trojan.consumed > n || trojan.payloadOffset + trojan.payloadSize != trojan.consumed)) {
    __builtin_trap();
  }
  auto framed = parseLengthFrame({body, n});
  if (framed.result == FrameResult::Payload && framed.consumed > n) __builtin_trap();

  // Writer and reader agree on whatever the input says.
  SsEncoder enc;
  enc.init(AeadKind::Aes128Gcm, key128);
  std::vector<uint8_t> wire(enc.bound(n));
  wire.resize(enc.encode(body, n, wire.data()));
  SsDecoder back;
  back.init(AeadKind::Aes128Gcm, key128);
  std::vector<uint8_t> plain;
  size_t off = 0;
  for (;;) {
    FrameStep s = back.next(wire.data() + off, wire.size() - off);
    off += s.consumed;
    if (s.result == FrameResult::Payload) {
      plain.insert(plain.end(), s.payload, s.payload + s.payloadSize);
      continue;
    }
    if (s.result == FrameResult::Error) __builtin_trap();
    if (off == wire.size() || s.consumed == 0) break;
  }
  if (plain.size() != n || (n > 0 && std::memcmp(plain.data(), body, n) != 0)) __builtin_trap();
  return 0;
}
