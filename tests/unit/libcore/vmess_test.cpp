// vmess AEAD header and body against vectors computed independently by
// tests/fixtures/libcore/vmess_vectors.py (plain-Python AES/GCM and nested HMAC).
#include <gtest/gtest.h>

#include <string>

#include "codecs.hpp"

namespace velmora::core {
namespace {

// Two digits make one byte, and an odd digit at the end is ignored. `std::stoi` throws when a pair
// does not start with a hex digit, so a damaged vector tends to stop the test.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <typename C>
std::string toHex(const C& c) {
  return hexEncode(ByteSpan(c.data(), c.size()));
}

// Values that would differ between requests are fixed here, because the expected hex strings
// depend on them. Key bytes run from 00 to 0f and IV bytes from 10 to 1f, which makes them easy to
// find in the instruction. Changing any value means computing the vectors again.
VmessRequestParams fixedParams() {
  VmessRequestParams p;
  p.unixTime = 1700000000;
  p.authRandom = {1, 2, 3, 4};
  p.connectionNonce = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  for (uint8_t i = 0; i < 16; ++i) {
    p.bodyKey[i] = i;
    p.bodyIv[i] = static_cast<uint8_t>(16 + i);
  }
  p.responseAuth = 0x5A;
  p.paddingLength = 3;
  p.padding[0] = 0xf0;
  p.padding[1] = 0xf1;
  p.padding[2] = 0xf2;
  return p;
}

// The parse result is dereferenced unchecked before any test runs, so this literal must remain a
// valid UUID.
const std::array<uint8_t, 16> kUuid = *parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

TEST(Vmess, KeyDerivationsMatchVectors) {
  EXPECT_EQ(toHex(vmessCmdKey(kUuid)), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(toHex(vmessKdf(asBytes("key"), {asBytes("a")})),
            "70ec70c19ef671319ed7b5493552fa2d77a53b57dba8aeb405536e79b5b50b6e");
  EXPECT_EQ(toHex(vmessKdf(asBytes("key"), {asBytes("a"), asBytes("bb"), asBytes("ccc")})),
            "72a57b975ce7fc883d51b1f75abcbe43cebf87db12a835931a02e038eec8a5c5");
  auto p = fixedParams();
  EXPECT_EQ(toHex(vmessAuthId(vmessCmdKey(kUuid), p.unixTime, p.authRandom)),
            "4774fe5cc901ea4f81f2159909767a36");
}

TEST(Vmess, SealedHeaderMatchesVector) {
  auto p = fixedParams();
  Bytes instruction = vmessInstruction(p, Target::make("127.0.0.1", 8080));
  // After the version byte the IV comes before the key, then 5a is the response auth byte. Further
  // on, 1f90 is port 8080, 01 7f000001 the IPv4 address, f0f1f2 the padding, and the last four
  // bytes the check value.
  EXPECT_EQ(toHex(instruction),
            "01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f5a013300011f90017f"
            "000001f0f1f26504fdd8");
  Bytes sealed = vmessSealHeader(vmessCmdKey(kUuid), p, instruction);
  // The first 16 bytes are the auth ID from the test above. The sealed length follows in 18 bytes,
  // 2 plus a 16-byte tag, then the connection nonce a1 to a8 in the clear, and last the sealed
  // instruction.
  EXPECT_EQ(toHex(sealed),
            "4774fe5cc901ea4f81f2159909767a36b433fffc9076c46a50246362d871633efc9da1a2a3a4a5a6a7a8"
            "e6dcd2329cac4f9ea8f1394d7aa0b405dc426b51ec1c046af3bd34b6018f800955edd797e0f98aef44d9"
            "7ee734133d774344b2fd08c6481149f0c2a74838e04012f2eb5a");
}

TEST(Vmess, InstructionCarriesNamesAndIpv6) {
  auto p = fixedParams();
  // Without padding the check bytes directly follow the address, which keeps the expected sizes
  // simple.
  p.paddingLength = 0;
  Bytes named = vmessInstruction(p, Target::make("example.test", 443));
  // ... reserved, TCP, port 443, type 2, length 12, the name, then 4 check bytes.
  ASSERT_EQ(named.size(), 1u + 16 + 16 + 4 + 1 + 2 + 1 + 1 + 12 + 4);
  EXPECT_EQ(named[37], 1);
  EXPECT_EQ(named[38], 0x01);
  EXPECT_EQ(named[39], 0xBB);
  EXPECT_EQ(named[40], 2);
  EXPECT_EQ(named[41], 12);
  Bytes v6 = vmessInstruction(p, Target::make("::1", 80));
  EXPECT_EQ(v6[40], 3);
  // An IPv6 address has a fixed size and so no length byte: 41 bytes up to and including the type,
  // 16 of address and 4 of check value.
  EXPECT_EQ(v6.size(), 41u + 16 + 4);
}

TEST(Vmess, FirstBodyChunkMatchesVector) {
  auto p = fixedParams();
  VmessChunkEncoder enc;
  enc.init(p.bodyKey, p.bodyIv);
  // `bound` gives the room to reserve and `encode` the bytes written, so the buffer is trimmed
  // before comparing. The chunk starts with 0015, which is 21: five bytes of data and a 16-byte
  // tag.
  Bytes out(enc.bound(5));
  size_t n = enc.encode(reinterpret_cast<const uint8_t*>("hello"), 5, out.data());
  out.resize(n);
  EXPECT_EQ(toHex(out), "0015a316c4d586054e854b4a74fc9040de5bd5eb74d177");
}

const char* kResponse =
    "936c422a7a3f0c4835561f50648898c4d6e3aa10e4a6d61ee62468a5c19955699b0d8ce36dd400157de95d44a2"
    "42ab226ca1ecec301176ddca0d3ecba90010f75b631b09778035360a05d18570160c";

// Feeds the input in pieces of `step` bytes the way a socket delivers it.
std::string decodeAll(VmessResponseDecoder& dec, Bytes input, size_t step, bool& ended,
                      bool& failed) {
  std::string out;
  Bytes window;
  size_t fed = 0;
  ended = failed = false;
  while (!ended && !failed) {
    FrameStep s = dec.next(window.data(), window.size());
    if (s.result == FrameResult::Payload) {
      out.append(reinterpret_cast<char*>(s.payload), s.payloadSize);
    }
    // Consumed bytes are dropped only after the payload has been copied out, since the payload may
    // lie inside the window. This also applies to NeedMore, where the decoder may already have
    // taken a part.
    window.erase(window.begin(), window.begin() + static_cast<long>(s.consumed));
    // One delivery can hold several chunks, so the decoder is asked again before more input is
    // added. Input that runs out on NeedMore leaves both flags false.
    if (s.result == FrameResult::Payload) continue;
    if (s.result == FrameResult::End) ended = true;
    if (s.result == FrameResult::Error) failed = true;
    if (s.result != FrameResult::NeedMore) break;
    if (fed == input.size()) break;
    size_t take = std::min(step, input.size() - fed);
    window.insert(window.end(), input.begin() + static_cast<long>(fed),
                  input.begin() + static_cast<long>(fed + take));
    fed += take;
  }
  return out;
}

TEST(Vmess, ResponseDecodesInAnySplitAndRejectsTampering) {
  for (size_t step : {1u, 7u, 18u, 1000u}) {
    SCOPED_TRACE(step);
    VmessResponseDecoder dec;
    dec.init(fixedParams());
    bool ended, failed;
    EXPECT_EQ(decodeAll(dec, fromHex(kResponse), step, ended, failed), "world");
    EXPECT_TRUE(ended);
    EXPECT_FALSE(failed);
  }
  Bytes response = fromHex(kResponse);
  // The positions hit different parts of the 79-byte response: the sealed length in bytes 0 to 17,
  // the sealed header up to byte 37, the data chunk from 38, and the tag of the empty closing
  // chunk. In the last case "world" has already been decoded, so only the failure is checked.
  for (size_t at : {size_t{0}, size_t{20}, size_t{40}, response.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = response;
    bad[at] ^= 1;
    VmessResponseDecoder dec;
    dec.init(fixedParams());
    bool ended, failed;
    decodeAll(dec, bad, 1000, ended, failed);
    EXPECT_TRUE(failed);
  }
  // A response for another request (different response auth byte) is refused.
  auto other = fixedParams();
  other.responseAuth = 0x5B;
  VmessResponseDecoder dec;
  dec.init(other);
  bool ended, failed;
  decodeAll(dec, response, 1000, ended, failed);
  EXPECT_TRUE(failed);
}

TEST(Vmess, UuidParsing) {
  EXPECT_TRUE(parseUuid("B831381D-6324-4d53-ad4f-8cda48b30811"));
  // The last entry has the right total length and digit count, but its first dash is one place
  // late, so counting characters is not enough.
  for (const char* bad :
       {"", "b831381d63244d53ad4f8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b3081",
        "b831381d-6324-4d53-ad4f-8cda48b308111", "g831381d-6324-4d53-ad4f-8cda48b30811",
        "b831381d6-324-4d53-ad4f-8cda48b30811"}) {
    EXPECT_FALSE(parseUuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::core
