// The control protocol's line format as the helper, the core and the client share it, and the
// descriptor handover over a socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <orvik/handover.h>
#include <orvik/protocol.h>

namespace {

namespace proto = orvik::proto;
using namespace std::chrono_literals;

TEST(ProtocolEncoding, EscapesEverythingOutsideThePlainSetAndDecodesBack) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Each escaped byte becomes '%' and two hex digits: a space is 20, '%' is 25, a newline is 0A.
  // The text with the NUL is built with an explicit length of 3, because the bare literal would
  // end at "n".
  const std::vector<Case> cases = {
      {"exclude=192.0.2.1,2001:db8::1", "exclude=192.0.2.1,2001:db8::1"},
      {"AZaz09-._~/:=,", "AZaz09-._~/:=,"},
      {"a b%\n", "a%20b%25%0A"},
      {"\r\t+?&#", "%0D%09%2B%3F%26%23"},
      {std::string("n\0l", 3), "n%00l"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},  // upper-case hex, bytes not characters
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(proto::percentEncode(c.text), c.encoded);
    // The strict decoder returns an optional, so a refusal would fail here too. On well-formed
    // input both decoders must agree.
    EXPECT_EQ(proto::percentDecode(c.encoded), c.text);
    EXPECT_EQ(proto::percentDecodeLoose(c.encoded), c.text);
  }
  EXPECT_EQ(proto::percentDecode("%c3%a9"), "\xc3\xa9") << "lower-case hex is read too";
}

TEST(ProtocolEncoding, StrictDecodingRefusesWhatLooseDecodingKeeps) {
  struct Case {
    const char* text;
    const char* loose;
  };
  // Loose decoding copies what it cannot decode and goes on with the next byte. '+' stays a plus
  // sign and does not turn into a space as in form encoding.
  const Case cases[] = {
      {"%4", "%4"},  // cut at the end
      {"%", "%"},       {"ab%", "ab%"},
      {"%G0x", "%G0x"}, {"%%41", "%A"},  // the first '%' is no escape, the second one is
      {"a b", "a b"},                    // a byte that should have been encoded
      {"a+b", "a+b"},   {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(proto::percentDecode(c.text), std::nullopt);
    EXPECT_EQ(proto::percentDecodeLoose(c.text), c.loose);
  }
}

TEST(ProtocolRequest, RoundTripsAnyNonEmptyFields) {
  // The fields hold the separators themselves: spaces, '%', CR and LF. The argument "%41" must
  // have its own '%' encoded, as "%2541", or it would come back as "A". "exclude=" has an empty
  // value but is not an empty field.
  const std::vector<proto::Request> cases = {
      {"0123456789abcdef0123456789abcdef", "ping", {}},
      {"tok en%/x\r\n", "tun.status", {}},
      {"t", "tun.open", {"mtu=1400", "ipv6=on", "exclude=", "kill_switch=off"}},
      {"t", "cmd with spaces", {"a b", "\xff\x01", "%41", "=", "line\nbreak"}},
  };
  for (const auto& request : cases) {
    const auto line = proto::formatRequest(request);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "no field can end the line";
    EXPECT_EQ(proto::parseRequest(line), request);
    EXPECT_EQ(proto::parseRequest(line + "\r"), request) << "one CR before the LF is allowed";
  }
  // What the clients send today, byte for byte.
  EXPECT_EQ(proto::formatRequest({"tok en%/x", proto::cmd::kTunStatus, {}}),
            "tok%20en%25/x tun.status");
  // Commas, colons and '=' belong to the plain set, so the address list goes out unescaped and as
  // one argument.
  EXPECT_EQ(
      proto::formatRequest({"t",
                            proto::cmd::kTunOpen,
                            {proto::argument(proto::field::kMtu, "9000"),
                             proto::argument(proto::field::kIpv6, proto::onOff(true)),
                             proto::argument(proto::field::kExclude, "192.0.2.1,2001:db8::1"),
                             proto::argument(proto::field::kKillSwitch, proto::onOff(false))}}),
      "t tun.open mtu=9000 ipv6=on exclude=192.0.2.1,2001:db8::1 kill_switch=off");
}

TEST(ProtocolRequest, RefusesMalformedLines) {
  // Anything that is not exactly a token, a command and arguments parted by single spaces is
  // refused as a whole, with no partial result. The length 9 keeps the bytes after the embedded
  // NUL in the string.
  const std::vector<std::string> cases = {
      "",
      "\r",
      "tokenonly",
      "tok  ping",      // a run of spaces is an empty field
      " tok ping",      // so is a leading space
      "tok ping ",      // and a trailing one
      "tok ping\r\r",   // only one CR is a line end's
      "tok\tping",      // a tab is not a separator, and not plain either
      "tok pi%6",       // a cut escape
      "tok pi%zzng",    // not hex
      "tok p\xc3\xa9",  // raw bytes outside the plain set
      std::string("tok pi\0ng", 9),
      "tok ping\nnext",  // one line only
  };
  for (const auto& line : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(proto::parseRequest(line), std::nullopt);
  }
}

TEST(ProtocolReply, FormatsTheHelpersAnswersAsOnTheWire) {
  struct Case {
    proto::Reply reply;
    const char* line;
  };
  // The replies that set just words or fields come out as "OK", so success is the default of Reply
  // and an error has to be made with errorReply. The spaces in an error text are escaped, which
  // keeps the text one word on the wire.
  const std::vector<Case> cases = {
      {{.words = {proto::word::kPong, "1"}}, "OK pong 1"},
      {{.words = {proto::word::kClosed}}, "OK closed"},
      {{.fields = {{proto::field::kState, proto::value::kIdle}}}, "OK state=idle"},
      {{.fields = {{proto::field::kState, proto::value::kBlocked},
                   {proto::field::kName, "orvik0"}}},
       "OK state=blocked name=orvik0"},
      {{.fields = {{proto::field::kEgress4, "wl an"}, {proto::field::kEgress6, "-"}}},
       "OK egress4=wl%20an egress6=-"},
      {proto::errorReply(proto::code::kUnknownCommand), "ERR unknown_command"},
      {proto::errorReply(proto::code::kTunFailed, "cannot create orvik0: busy"),
       "ERR tun_failed cannot%20create%20orvik0:%20busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(proto::formatReply(c.reply), c.line);
    EXPECT_EQ(proto::parseReply(c.line), c.reply);
  }
}

TEST(ProtocolReply, ReadsLenientlyAndRefusesWhatIsNeitherOkNorErr) {
  // parseRequest refuses such runs of spaces and a trailing space; replies are read more loosely,
  // and the empty words vanish.
  const auto spaced = proto::parseReply("OK  pong  1 \r");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->words, (std::vector<std::string>{"pong", "1"}));

  const auto open =
      proto::parseReply("OK name=orvik0 addr4=172.19.0.1/30 egress4=- socket=orvik%20tun%2Fx");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->ok);
  EXPECT_EQ(open->field(proto::field::kAddr4), "172.19.0.1/30");
  // "%2F" is decoded although the encoder itself would leave '/' plain.
  EXPECT_EQ(open->field(proto::field::kSocket), "orvik tun/x");
  // A field that is missing gives nullopt, which a caller can tell from an empty value.
  EXPECT_EQ(open->field(proto::field::kDns6), std::nullopt);

  // All four fields are kept in their order, repeats included, so fields[1] is the first v, while
  // field() looks up the last one with the name.
  const auto repeated = proto::parseReply("OK state=open v=%4 v=a=b%3D state=blocked");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->field(proto::field::kState), "blocked") << "the last one counts";
  EXPECT_EQ(repeated->fields[1].second, "%4") << "a cut escape stays as written";
  EXPECT_EQ(repeated->field("v"), "a=b=") << "a value is everything after the first '='";

  // The first word after ERR is the code. The words after it are decoded and joined with spaces,
  // so a raw space and "%20" lead to the same text.
  const auto split = proto::parseReply("ERR busy another client%20holds it");
  ASSERT_TRUE(split);
  EXPECT_FALSE(split->ok);
  EXPECT_EQ(split->code, "busy");
  EXPECT_EQ(split->text, "another client holds it");

  // "OK\tstate=idle" is one unknown first word: only spaces separate.
  for (const char* line : {"", " ", "\r", "HELLO", "ok state=idle", "ERR", "ERR ", "OKAY",
                           "state=idle", "OK\tstate=idle"}) {
    SCOPED_TRACE(line);
    // The first word must match whole and in upper case, so "OKAY" and "ok" fail. ERR needs a code
    // after it, whereas OK may stand alone.
    EXPECT_EQ(proto::parseReply(line), std::nullopt);
  }
  EXPECT_EQ(proto::parseReply("OK"), proto::Reply{}) << "a bare OK is an answer without fields";
}

// A connected pair of (stream) sockets, closed at the end.
struct SocketPair {
  // -1 marks an end that is not open. A test that closes an end early has to set it back to -1, or
  // the destructor would close that number again, perhaps after it was given to another
  // descriptor.
  int a = -1, b = -1;
  // The flags apply to both ends. SOCK_SEQPACKET, used for the protect channel, keeps message
  // boundaries that a stream does not have.
  explicit SocketPair(int flags = 0, int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC | flags, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Shows which descriptor arrived: a byte written through the received copy must come out of this
// pipe's read end.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Non-blocking, so that a read from a pipe nobody wrote to fails at once instead of hanging
    // the test.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

namespace handover = proto::handover;

TEST(ProtocolHandover, TheDescriptorArrivesWithItsLine) {
  SocketPair pair;
  Pipe pipe;
  ASSERT_GE(pair.a, 0);
  ASSERT_GE(pipe.write, 0);
  // Sending duplicates the descriptor for the receiver. pipe.write stays open here and is still
  // closed by Pipe, while the copy in got.fd is the test's to close.
  ASSERT_TRUE(handover::sendWithDescriptor(pair.a, "OK tun\n", pipe.write));
  // The deadline is a point in time, not a duration. Five seconds just bounds a failing run, since
  // the line is already queued.
  const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
  ASSERT_GE(got.fd, 0);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.line, handover::kTunLine);
  EXPECT_NE(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC, 0) << "no program started later inherits it";
  // The same pipe, not just some descriptor.
  ASSERT_EQ(::write(got.fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipe.read, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(got.fd);
}

// The tunnel and the protect channel come in one message, in that order.
TEST(ProtocolHandover, TheProtectChannelComesAsTheSecondDescriptor) {
  SocketPair pair;
  Pipe tun, channel;
  // The order counts: the first descriptor arrives as fd, the second as extraFd.
  const int fds[] = {tun.write, channel.write};
  ASSERT_TRUE(handover::sendWithDescriptors(pair.a, "OK tun\n", fds));
  const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
  ASSERT_GE(got.fd, 0);
  ASSERT_GE(got.extraFd, 0);
  EXPECT_EQ(got.line, handover::kTunLine);
  EXPECT_NE(::fcntl(got.extraFd, F_GETFD) & FD_CLOEXEC, 0);
  // Writing to extraFd and reading from channel proves that the two were not swapped.
  ASSERT_EQ(::write(got.extraFd, "c", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(channel.read, &c, 1), 1);
  EXPECT_EQ(c, 'c');
  ::close(got.fd);
  ::close(got.extraFd);

  // None, or more than a message may carry, is never sent.
  EXPECT_FALSE(handover::sendWithDescriptors(pair.a, "OK tun\n", {}));
  // Three descriptors still go out in the next test, so the sender's limit is higher than the two
  // the receiver keeps.
  const int five[] = {tun.write, tun.write, tun.write, tun.write, tun.write};
  EXPECT_FALSE(handover::sendWithDescriptors(pair.a, "OK tun\n", five));
}

TEST(ProtocolHandover, KeepsOnlyTheFirstTwoDescriptors) {
  SocketPair pair;
  Pipe first, second, third;
  ASSERT_GE(third.write, 0);
  // Three descriptors in one message, as a confused or hostile peer might send.
  const int fds[] = {first.write, second.write, third.write};
  ASSERT_TRUE(handover::sendWithDescriptors(pair.a, "OK tun\n", fds));
  ::close(third.write);
  // The test's own write end has to go first, since it would keep the pipe open by itself. The -1
  // stops the destructor from closing it twice.
  third.write = -1;

  const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
  ASSERT_GE(got.fd, 0);
  ASSERT_GE(got.extraFd, 0);
  EXPECT_EQ(got.line, handover::kTunLine);
  // No copy of the third pipe's write end is left open anywhere: its reader sees the end.
  char c = 0;
  // 0 is end of file, which comes once the last write end is closed. With a copy still open, the
  // non-blocking read would give -1 instead.
  EXPECT_EQ(::read(third.read, &c, 1), 0);
  ::close(got.fd);
  ::close(got.extraFd);
}

TEST(ProtocolHandover, ReportsWhatCameWhenNoWholeLineWithADescriptorDid) {
  {
    SocketPair pair;
    ASSERT_EQ(::send(pair.a, "OK tun\n", 7, 0), 7);
    // complete tells just whether the whole line came, so a caller has to check fd as well.
    const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(got.fd, -1) << "a line alone carries no descriptor";
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.line, handover::kTunLine);
  }
  {
    SocketPair pair;
    Pipe pipe;
    // There is no newline, so the line is unfinished. Closing the sending end then gives the
    // receiver an end of file rather than a wait until the deadline.
    ASSERT_TRUE(handover::sendWithDescriptor(pair.a, "OK t", pipe.write));
    ::close(pair.a);
    pair.a = -1;
    const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(got.complete) << "the peer left mid-line";
    EXPECT_EQ(got.line, "OK t");
    EXPECT_GE(got.fd, 0) << "the descriptor is handed on for the caller to close";
    if (got.fd >= 0) ::close(got.fd);
  }
  {
    SocketPair pair;
    // No newline, and the length must be at least kMaxLineBytes for the bound to be reached.
    const std::string endless(200, 'x');
    ASSERT_EQ(::send(pair.a, endless.data(), endless.size(), 0),
              static_cast<ssize_t>(endless.size()));
    const auto got = handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(got.complete);
    EXPECT_EQ(got.line.size(), handover::kMaxLineBytes) << "reading stops at the bound";
  }
}

TEST(ProtocolHandover, ASilentPeerEndsTheWaitAtTheDeadline) {
  // On a non-blocking socket an empty read returns at once, so the lower limit on the time below
  // shows that the receiver really waits for data.
  SocketPair pair(SOCK_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  // The deadline is counted from the same start as the measured time, so a correct wait cannot
  // come out shorter than 200ms.
  const auto got = handover::receiveWithDescriptor(pair.b, start + 200ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.fd, -1);
  EXPECT_GE(waited, 200ms);
  // Far above the deadline, to leave room for a slow machine.
  EXPECT_LT(waited, 5s);
}

TEST(ProtocolHandover, SendingToAPeerThatIsGoneFailsWithoutASignal) {
  SocketPair pair;
  Pipe pipe;
  ::close(pair.b);
  pair.b = -1;
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_FALSE(handover::sendWithDescriptor(pair.a, "OK tun\n", pipe.write));
}

// The core's side of the protect channel against a scripted helper end.
TEST(ProtocolProtect, TrueOnlyForTheHelpersYes) {
  struct Case {
    const char* name;
    std::string answers;  // what the helper end writes after reading the request ("" = nothing)
    bool closeAfter;
    bool protectedResult;
  };
  // Anything but a "y" in time counts as not protected, including silence and a closed channel.
  const Case cases[] = {
      {"protected", "y", false, true},           {"refused", "n", false, false},
      {"any other byte", "?", false, false},     {"no answer in time", "", false, false},
      {"the helper went away", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(0, SOCK_SEQPACKET);
    // The write end of a pipe stands in for the socket, as this scripted helper just checks that a
    // descriptor came and closes it.
    Pipe socketToProtect;
    // protectSocket blocks until it has an answer, so the helper end needs its own thread. The
    // lambda captures by reference and is joined before pair and c go out of scope.
    std::thread helper([&] {
      // The request is a single byte without a newline, so the read gets a limit of 1 rather than
      // waiting for a line end.
      const auto got =
          handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s, 1);
      EXPECT_EQ(got.line, std::string(1, handover::kProtectRequest));
      EXPECT_GE(got.fd, 0) << "the socket comes with the request";
      if (got.fd >= 0) ::close(got.fd);
      if (!c.answers.empty()) ::send(pair.b, c.answers.data(), c.answers.size(), 0);
      if (c.closeAfter) {
        ::close(pair.b);
        // The main thread looks at pair.b again in the destructor, which runs after the join.
        pair.b = -1;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    // In the silent case the helper keeps its end open, so the 300ms timeout is what ends the
    // call.
    EXPECT_EQ(handover::protectSocket(pair.a, socketToProtect.write, 300ms), c.protectedResult);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Needed before the end of the loop body: destroying a thread that is still joinable
    // terminates the process.
    helper.join();
  }

  // An answer that came too late for one request is not taken for the next one's.
  SocketPair pair(0, SOCK_SEQPACKET);
  Pipe socketToProtect;
  // This "y" is queued before any request goes out, like a late answer to an earlier one. Were it
  // read as the answer, the call below would return true.
  ASSERT_EQ(::send(pair.b, "y", 1, 0), 1);
  std::thread helper([&] {
    const auto got =
        handover::receiveWithDescriptor(pair.b, std::chrono::steady_clock::now() + 5s, 1);
    if (got.fd >= 0) ::close(got.fd);
    ::send(pair.b, "n", 1, 0);
  });
  // The stale "y" has to be thrown away before the request is sent; the helper answers this
  // request with "n".
  EXPECT_FALSE(handover::protectSocket(pair.a, socketToProtect.write, 2s));
  helper.join();
}

}  // namespace
