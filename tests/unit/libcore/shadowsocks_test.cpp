// Shadowsocks AEAD frames: writer and reader agree for every method and chunk boundary, and the
// reader refuses what it must.
#include <gtest/gtest.h>

#include "codecs.hpp"

namespace velmora::core {
namespace {

// Encodes plain in calls of at most piece bytes, which must not be zero or the loop would never
// advance. bound gives the room a call may need and encode returns what it used, so buf is cut to
// that size. The salt comes out with the first call only, and empty input gives no bytes at all,
// not even a salt.
Bytes encodeAll(SsEncoder& enc, const Bytes& plain, size_t piece) {
  Bytes out;
  for (size_t off = 0; off < plain.size(); off += piece) {
    size_t n = std::min(piece, plain.size() - off);
    Bytes buf(enc.bound(n));
    buf.resize(enc.encode(plain.data() + off, n, buf.data()));
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

// Decodes input delivered `step` bytes at a time; error set when the reader refuses.
Bytes decodeAll(SsDecoder& dec, const Bytes& input, size_t step, bool& error) {
  // window holds the bytes delivered but not yet consumed, as a connection's read buffer would.
  Bytes out, window;
  size_t fed = 0;
  error = false;
  for (;;) {
    FrameStep s = dec.next(window.data(), window.size());
    if (s.result == FrameResult::Payload) {
      // The payload is copied before the erase below, which would shift the bytes under a pointer
      // into window.
      out.insert(out.end(), s.payload, s.payload + s.payloadSize);
    }
    // consumed is applied whatever the result, so a step that takes bytes without yielding payload
    // still makes progress.
    window.erase(window.begin(), window.begin() + static_cast<long>(s.consumed));
    // One delivery can hold several frames, so the decoder is asked again before more input is
    // added.
    if (s.result == FrameResult::Payload) continue;
    if (s.result == FrameResult::Error) {
      error = true;
      return out;
    }
    // Input that ends in the middle of a frame is not an error here. Callers notice it only
    // because the returned bytes are fewer than expected.
    if (fed == input.size()) return out;
    // A step of zero would loop forever, since nothing would ever be fed.
    size_t take = std::min(step, input.size() - fed);
    window.insert(window.end(), input.begin() + static_cast<long>(fed),
                  input.begin() + static_cast<long>(fed + take));
    fed += take;
  }
}

// Neighbouring bytes differ and the pattern repeats only after 256 bytes, so lost, doubled or
// swapped bytes show up in a comparison.
Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(Shadowsocks, RoundTripAcrossMethodsSizesAndSplits) {
  struct Case {
    AeadKind kind;
    size_t size, piece, step;
  };
  // The sizes sit around the payload limit of a frame, 16383 bytes in this protocol. One byte
  // more, passed in a single call, has to be split into two frames by the encoder, and so does
  // each full piece of 16384. Steps of 1 and 3 bytes cut salts, lengths and tags apart on the
  // reading side.
  const Case cases[] = {
      {AeadKind::Aes128Gcm, 1, 1, 1},
      {AeadKind::Aes128Gcm, kSsMaxPayload, kSsMaxPayload, 4096},
      {AeadKind::Aes128Gcm, kSsMaxPayload + 1, 20000, 3},
      {AeadKind::Aes256Gcm, 100000, 16384, 65536},
      {AeadKind::Chacha20Poly1305, 50000, 777, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes key = bytesToKey("secret", aeadKeySize(c.kind));
    SsEncoder enc;
    enc.init(c.kind, key);
    Bytes plain = sample(c.size);
    Bytes wire = encodeAll(enc, plain, c.piece);
    // Rounds up to the fewest frames that can carry the data: 16384 bytes need (16384 + 16382) /
    // 16383 = 2. Each frame adds 34 bytes, a 2-byte length and two 16-byte tags, and the salt is
    // as long as the key. The check is a lower bound because small pieces make more frames: 50000
    // bytes in pieces of 777 take 65, not 4.
    size_t frames = (c.size + kSsMaxPayload - 1) / kSsMaxPayload;
    EXPECT_GE(wire.size(), aeadKeySize(c.kind) + c.size + frames * 34);
    SsDecoder dec;
    dec.init(c.kind, key);
    bool error;
    EXPECT_EQ(decodeAll(dec, wire, c.step, error), plain);
    EXPECT_FALSE(error);
  }
}

TEST(Shadowsocks, ReaderRefusesWrongKeyAndTampering) {
  Bytes key = bytesToKey("secret", 16);
  SsEncoder enc;
  enc.init(AeadKind::Aes128Gcm, key);
  Bytes wire = encodeAll(enc, sample(100), 100);
  bool error;
  SsDecoder wrong;
  wrong.init(AeadKind::Aes128Gcm, bytesToKey("other", 16));
  // The first tag checked already fails under another key, so no plaintext may come out before the
  // error.
  EXPECT_TRUE(decodeAll(wrong, wire, 1000, error).empty());
  EXPECT_TRUE(error);
  // The wire is 150 bytes: salt 0 to 15, sealed length 16 and 17, its tag 18 to 33, payload 34 to
  // 133 and its tag 134 to 149. The offsets hit the salt, both length bytes, the payload and the
  // last tag byte.
  for (size_t at : {size_t{0}, size_t{16}, size_t{17}, size_t{40}, wire.size() - 1}) {
    Bytes bad = wire;
    bad[at] ^= 0x80;
    SsDecoder dec;
    dec.init(AeadKind::Aes128Gcm, key);
    EXPECT_TRUE(decodeAll(dec, bad, 1000, error).empty()) << at;
    EXPECT_TRUE(error) << at;
  }
  // Replaying a frame out of order breaks the nonce sequence.
  SsEncoder two;
  two.init(AeadKind::Aes128Gcm, key);
  Bytes first = encodeAll(two, sample(10), 10);
  Bytes second = encodeAll(two, sample(10), 10);
  // Only the salt of the first output is kept. The second was sealed later in the sequence, with
  // nonces 2 and 3, while a reader that has just seen the salt expects to start at 0.
  Bytes swapped(first.begin(), first.begin() + 16);
  swapped.insert(swapped.end(), second.begin(), second.end());
  SsDecoder dec;
  dec.init(AeadKind::Aes128Gcm, key);
  decodeAll(dec, swapped, 1000, error);
  EXPECT_TRUE(error);
}

// A server that echoes our own stream back decrypts fine with the shared key; only the salt
// tells that it is ours. Any other salt still passes.
TEST(Shadowsocks, ReaderRefusesOurOwnSaltReflected) {
  Bytes key = bytesToKey("secret", 16);
  SsEncoder ours;
  ours.init(AeadKind::Aes128Gcm, key);
  Bytes request = encodeAll(ours, sample(50), 50);
  bool error;
  SsDecoder reader;
  // The third argument is the salt the reader must refuse.
  reader.init(AeadKind::Aes128Gcm, key, ours.salt());
  // In steps of 7 the 16-byte salt arrives in three parts, so the comparison has to wait until it
  // is complete.
  EXPECT_TRUE(decodeAll(reader, request, 7, error).empty());
  EXPECT_TRUE(error);

  // The server shares the key but has a salt of its own, so a reader set up to refuse ours accepts
  // its answer.
  SsEncoder server;
  server.init(AeadKind::Aes128Gcm, key);
  SsDecoder answerReader;
  answerReader.init(AeadKind::Aes128Gcm, key, ours.salt());
  EXPECT_EQ(decodeAll(answerReader, encodeAll(server, sample(50), 50), 7, error), sample(50));
  EXPECT_FALSE(error);
}

TEST(Shadowsocks, KeyDerivationAndMethods) {
  // EVP_BytesToKey(MD5) of "foobar": MD5("foobar") continued with MD5(MD5("foobar") + "foobar").
  EXPECT_EQ(hexEncode(bytesToKey("foobar", 32)),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(shadowsocksMethod("aes-128-gcm"), AeadKind::Aes128Gcm);
  EXPECT_EQ(shadowsocksMethod("aes-256-gcm"), AeadKind::Aes256Gcm);
  EXPECT_EQ(shadowsocksMethod("chacha20-ietf-poly1305"), AeadKind::Chacha20Poly1305);
  // Methods that are not AEAD give no value, instead of falling back to a default cipher.
  EXPECT_FALSE(shadowsocksMethod("rc4-md5"));
  EXPECT_FALSE(shadowsocksMethod("aes-128-cfb"));
}

// Reads two digits at a time, so "0b0c" gives 11 and 12. An odd last digit is dropped, and
// std::stoi throws on text that does not start with a hex digit.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The key derivations are built on the digests directly: published vectors pin them down.
TEST(Crypto, HkdfAndHmacMatchPublishedVectors) {
  // RFC 5869 test case 4 (SHA-1, 42 bytes: three blocks).
  Bytes okm(42);
  // The arguments are key material, salt and info, in that order. SHA-1 gives 20 bytes a block, so
  // 42 bytes take two whole blocks and 2 bytes of a third, which tests the cut at the end.
  hkdfSha1(Bytes(11, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
           okm.data(), okm.size());
  EXPECT_EQ(hexEncode(okm),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f8"
            "96");
  // RFC 4231 test cases 1 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hexEncode(hmacSha256(Bytes(20, 0x0b), asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(
      hexEncode(hmacSha256(Bytes(131, 0xaa),
                           asBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// UDP: each packet carries its own salt; a packet that was altered anywhere, or sealed under
// another key, opens to nothing.
TEST(Shadowsocks, DatagramsSealAndOpenAlone) {
  const Bytes plain = {1, 127, 0, 0, 1, 0x1F, 0x90, 'h', 'i'};
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::Chacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Bytes key = bytesToKey("secret", aeadKeySize(kind));
    Bytes packet(ssPacketBound(kind, plain.size()));
    // For a packet the bound is exact: salt, plaintext and one tag. With a 16-byte key that is 16
    // + 9 + 16 = 41 bytes.
    ASSERT_EQ(ssSealPacket(kind, key, plain, packet.data()), packet.size());

    // The opener is given a writable buffer, so it works on a copy and packet stays intact for the
    // checks below.
    Bytes copy = packet;
    auto opened = ssOpenPacket(kind, key, copy.data(), copy.size());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);

    Bytes again(packet.size());
    ssSealPacket(kind, key, plain, again.data());
    // The longer keys have 32-byte salts, but two fresh random salts already differ in their first
    // 16 bytes for all practical purposes.
    EXPECT_NE(Bytes(again.begin(), again.begin() + 16), Bytes(packet.begin(), packet.begin() + 16))
        << "two packets shared a salt";

    // These are the first byte of the salt, the first sealed byte after it and the last byte of
    // the tag.
    for (size_t at : {size_t{0}, aeadKeySize(kind), packet.size() - 1}) {
      Bytes tampered = packet;
      tampered[at] ^= 1;
      EXPECT_FALSE(ssOpenPacket(kind, key, tampered.data(), tampered.size())) << "byte " << at;
    }
    Bytes other = bytesToKey("other", aeadKeySize(kind));
    copy = packet;
    EXPECT_FALSE(ssOpenPacket(kind, other, copy.data(), copy.size()));
    // One byte less than a salt and a tag together cannot be a packet, whatever the bytes are.
    EXPECT_FALSE(ssOpenPacket(kind, key, copy.data(), aeadKeySize(kind) + kTagSize - 1));
  }
}

TEST(Trojan, DatagramFrames) {
  const Bytes payload = {'p', 'i', 'n', 'g'};
  Bytes frame = trojanUdpFrame(Target::make("127.0.0.1", 53), payload);
  // Type 1, the four address bytes, port 53, the payload length 4, a line break and the payload.
  // Port and length are big-endian.
  const Bytes expected = {1, 127, 0, 0, 1, 0, 53, 0, 4, '\r', '\n', 'p', 'i', 'n', 'g'};
  ASSERT_EQ(frame, expected);

  auto whole = parseTrojanUdpFrame(frame);
  EXPECT_EQ(whole.result, FrameResult::Payload);
  EXPECT_EQ(whole.consumed, frame.size());
  // One type byte, four address bytes and two port bytes.
  EXPECT_EQ(whole.addressSize, 7u);
  EXPECT_EQ(Bytes(frame.begin() + static_cast<long>(whole.payloadOffset), frame.end()), payload);
  // The frames travel in a stream that can be split anywhere, so each shorter prefix, the empty
  // one included, must ask for more and not fail.
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_EQ(parseTrojanUdpFrame(ByteSpan(frame).first(cut)).result, FrameResult::NeedMore) << cut;
  }

  Bytes named = trojanUdpFrame(Target::make("node.test", 443), {});
  // A name has a type byte and a length byte in front, then its 9 characters and the 2-byte port.
  // With no payload it is still a complete frame.
  EXPECT_EQ(parseTrojanUdpFrame(named).addressSize, 2u + 9u + 2u);
  EXPECT_EQ(parseTrojanUdpFrame(named).payloadSize, 0u);

  Bytes noBreak = frame;
  // Offset 9 is the carriage return, right after the 7 address bytes and the 2 length bytes.
  noBreak[9] = 'x';
  Bytes badType = frame;
  badType[0] = 9;
  EXPECT_EQ(parseTrojanUdpFrame(noBreak).result, FrameResult::Error);
  EXPECT_EQ(parseTrojanUdpFrame(badType).result, FrameResult::Error);
}

}  // namespace
}  // namespace velmora::core
