/*
 * Runs one tunnel at a time, moving between Idle, Open and Blocked. open() checks the request and
 * build() makes the device, routes, DNS settings and handover socket, recording each system change
 * in the journal before making it, so that undoAll() can take it back. One client then receives
 * the device's descriptor over that socket, and its connection decides what follows: a close line
 * undoes the tunnel, while a lost connection undoes it or leaves traffic blocked. generation_ ties
 * asynchronous handlers to the connections they were started for.
 */
#include "tunnel_service.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <orvik/handover.h>
#include <orvik/protocol.h>

#include "helper_log.h"
#include "resolv_conf.h"
#include "system_ops.h"

namespace orvik {
namespace {

// Has to stay below kBlockMetric: among routes with the same prefix the kernel takes the lowest
// metric.
constexpr std::uint32_t kTunnelMetric4 = 0;
// IPv6 reads metric 0 as "the default, 1024"; 1 keeps deletes exact and still wins.
constexpr std::uint32_t kTunnelMetric6 = 1;
// Loses to the tunnel's metrics 0 and 1 while those routes exist and takes over for the same
// prefixes once they are gone.
constexpr std::uint32_t kBlockMetric = 4000;
// Bounds what may wait in clientBuffer_ without a line end.
constexpr std::size_t kMaxClientLine = 256;

// Dereferences without a check, so `text` has to be a valid literal address.
IpAddress address(const char* text) { return *parseIpAddress(text); }

std::string failure(const char* code, const std::string& text) {
  return proto::formatReply(proto::errorReply(code, text));
}

// Gives "orvik-tun-" and 24 hex digits, 34 characters, which fit in sun_path after its leading
// zero byte. Failed or short getrandom calls are repeated until all 12 bytes are there.
std::string randomSocketName() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "orvik-tun-";
  for (const auto b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

// Best effort: the peer may be gone, and MSG_NOSIGNAL turns the SIGPIPE into an error that is
// ignored.
void sendText(int socket, const std::string& text) {
  [[maybe_unused]] auto n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

TunnelService::TunnelService(asio::io_context& io, HelperLog& log, uid_t peerUid)
    : io_(io), log_(log), peerUid_(peerUid), handoverTimer_(io) {}

// Closes the descriptors without undoing the journal; shutdown() has to be called for that.
TunnelService::~TunnelService() {
  dropConnections();
  if (tunFd_ >= 0) ::close(tunFd_);
}

void TunnelService::undo(const JournalEntry& entry) {
  undoEntry(netlink_, entry, [this](const std::string& line) { log_.write(line); });
}

// A handler may already be queued with a success code when its object is closed, so cancelling is
// not enough: the new generation_ makes it return without acting.
void TunnelService::dropConnections() {
  ++generation_;
  asio::error_code ec;
  handoverTimer_.cancel();
  if (listener_) listener_->close(ec);
  if (client_) client_->close(ec);
  listener_.reset();
  client_.reset();
  clientBuffer_.clear();
}

// Works after a half-finished build() too, because it follows the journal and not state_.
void TunnelService::undoAll() {
  dropConnections();
  // The device goes first (with its routes) only when our copy is the last descriptor; the
  // journal's link entry deletes it in any case.
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  journal_.undoAll([this](const JournalEntry& e) { undo(e); });
  state_ = State::Idle;
  name_.clear();
}

// In Blocked the name is still that of the device onDrop() has deleted.
std::string TunnelService::status() const {
  proto::Reply reply;
  if (state_ == State::Idle) {
    reply.fields = {{proto::field::kState, proto::value::kIdle}};
  } else {
    reply.fields = {{proto::field::kState,
                     state_ == State::Open ? proto::value::kOpen : proto::value::kBlocked},
                    {proto::field::kName, name_}};
  }
  return proto::formatReply(reply);
}

// Gives the same answer when no tunnel is up, so a repeated close succeeds.
std::string TunnelService::close() {
  if (state_ != State::Idle) log_.write("tunnel closed on request");
  undoAll();
  return proto::formatReply({.words = {proto::word::kClosed}});
}

void TunnelService::shutdown() {
  if (state_ != State::Idle) log_.write("undoing the tunnel before stopping");
  undoAll();
}

std::string TunnelService::open(const std::vector<std::string>& arguments) {
  // The refusals before build() change nothing, so a block left by an earlier client stays in
  // force.
  if (state_ == State::Open) return failure(proto::code::kBusy, "another client holds the tunnel");
  std::string error;
  const auto request = parseOpenRequest(arguments, error);
  if (!request) return failure(proto::code::kBadArguments, error);
  if (!netlink_.ok()) return failure(proto::code::kTunFailed, "cannot open a netlink socket");

  const bool replacing = state_ == State::Blocked;
  // Counted before build() appends its own entries, so it marks where the old tunnel's entries
  // end.
  const std::size_t oldEntries = journal_.entries().size();
  OpenResult result;
  result.ipv6 = request->ipv6;
  // Read before anything changes; a kept block leaves the default routes as they were.
  result.egress4 = nl::defaultRouteDevice(netlink_, AF_INET);
  result.egress6 = request->ipv6 ? nl::defaultRouteDevice(netlink_, AF_INET6) : "-";
  std::string why;
  if (!build(*request, replacing, oldEntries, result, why)) {
    log_.write("tun.open failed: " + why);
    // Also takes back what remains of a block that was to be replaced, since it is in the same
    // journal.
    undoAll();
    return failure(proto::code::kTunFailed, why);
  }
  killSwitch_ = request->killSwitch;
  // Set although no client has taken the device yet, so a second open() is refused as busy in the
  // meantime.
  state_ = State::Open;
  log_.write("tunnel " + name_ + " is up");
  return formatOpenAnswer(result);
}

// The journal comes before the kernel: a crash between the two leaves an entry for a route that
// does not exist, which undoEntry() accepts, and not a route that nobody remembers. On other
// errors the entry stays for open()'s undoAll().
bool TunnelService::addRoute(const Route& route, std::string& why) {
  int oif = 0;
  // The unreachable routes carry no device and need no interface index.
  if (!route.device.empty()) {
    oif = static_cast<int>(::if_nametoindex(route.device.c_str()));
    if (oif == 0) {
      why = "the device " + route.device + " is gone";
      return false;
    }
  }
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::Route;
  entry.route = route;
  if (!journal_.append(entry)) {
    why = "cannot write the journal";
    return false;
  }
  const int e = netlink_.change(nl::buildRoute(RTM_NEWROUTE, route, oif, true));
  // The same route was there before: not ours to delete later. A kernel without IPv6 has no
  // IPv6 to keep out of the way either.
  if (e == EEXIST || (e == EAFNOSUPPORT && route.destination.family == AF_INET6)) {
    return journal_.dropLast();
  }
  if (e) {
    why = "cannot add the route " + formatEntry(entry).substr(6) + ": " + std::strerror(e);
    return false;
  }
  return true;
}

bool TunnelService::build(const OpenRequest& request, bool replacing, std::size_t oldEntries,
                          OpenResult& result, std::string& why) {
  const std::string name = freeTunnelDeviceName();
  if (name.empty()) {
    why = "no free device name";
    return false;
  }
  JournalEntry link;
  link.kind = JournalEntry::Kind::Link;
  link.name = name;
  if (!journal_.append(link)) {
    why = "cannot write the journal";
    return false;
  }
  const int newFd = createTunDevice(name, why);
  if (newFd < 0) return false;
  if (tunFd_ >= 0) ::close(tunFd_);
  // Held in the members from here on, so open()'s undoAll() closes it when a later step fails.
  tunFd_ = newFd;
  name_ = name;
  result.name = name;
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  int e = netlink_.change(nl::buildAddress(index, address(kTunAddress4), kTunPrefix4));
  if (!e && request.ipv6) {
    e = netlink_.change(nl::buildAddress(index, address(kTunAddress6), kTunPrefix6));
  }
  if (!e) e = netlink_.change(nl::buildLinkSet(index, request.mtu, true));
  if (e) {
    why = "cannot set up " + name + ": " + std::strerror(e);
    return false;
  }

  // The old block goes only now, with the new device standing. Its routes must go before the
  // node routes are looked up, or the lookups would find the block instead of the way out.
  // The blocked device is gone already; its name may be the new device's, which must stay.
  if (replacing) {
    // If the blocked device was orvik0, that name is free again and the new device may get it;
    // undoing the old link entry would then delete the new device. A saved resolv.conf is restored
    // here as well, so pointDns() then saves that content and not the tunnel's.
    journal_.undoFirst(oldEntries, [this, &name](const JournalEntry& entry) {
      if (entry.name == name || entry.route.device == name) return;
      undo(entry);
    });
  }

  // Pins each node to its present way out. This has to run before the tunnel's /1 routes are
  // added, or the lookups would lead into the tunnel.
  for (const auto& node : request.exclude) {
    int error = 0;
    const auto found = nl::lookupRoute(netlink_, node, error);
    char device[IF_NAMESIZE] = {};
    if (!found || found->type != RTN_UNICAST || found->oif <= 0 || found->oif == index ||
        !::if_indextoname(static_cast<unsigned>(found->oif), device)) {
      // No way to it now: nothing to keep it on.
      log_.write("no route to keep for " + node.text());
      continue;
    }
    Route route;
    route.destination = node;
    // 32 for IPv4 and 128 for IPv6: a host route is more specific than the /1 routes, so it wins
    // whatever the metrics.
    route.prefix = static_cast<int>(node.size() * 8);
    route.metric = node.family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
    route.gateway = found->gateway;
    route.device = device;
    if (!addRoute(route, why)) return false;
  }

  const auto half = [](const char* text, int family) {
    Route r;
    r.destination = address(text);
    r.prefix = 1;
    r.metric = family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
    return r;
  };
  // Two /1 routes cover all of IPv4, first bytes 0 to 127 and 128 to 255, and beat a /0 default
  // route by prefix length, so the default route need not be touched.
  for (const char* dst : {"0.0.0.0", "128.0.0.0"}) {
    auto r = half(dst, AF_INET);
    r.device = name;
    if (!addRoute(r, why)) return false;
  }
  for (const char* dst : {"::", "8000::"}) {
    auto r = half(dst, AF_INET6);
    // Without IPv6 in the tunnel, IPv6 must not go around it either.
    if (request.ipv6) {
      r.device = name;
    } else {
      r.unreachable = true;
    }
    if (!addRoute(r, why)) return false;
  }
  // The same halves again as a fallback. When the device goes, the kernel drops its routes and
  // these catch the traffic, while the nodes' host routes still get through. strictRoute alone
  // adds them too, but onDrop() then undoes them with the rest.
  if (request.killSwitch || request.strictRoute) {
    for (const char* dst : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
      auto r = half(dst, std::strchr(dst, ':') ? AF_INET6 : AF_INET);
      r.unreachable = true;
      r.metric = kBlockMetric;
      if (!addRoute(r, why)) return false;
    }
  }
  if (!pointDns(request.ipv6, why)) return false;
  // Comes last, so a client cannot receive the device before routes and DNS are in place.
  if (!listen(why)) return false;
  result.socket = socketName_;
  return true;
}

// Takes the resolvectl way when the marker path exists, else saves and rewrites resolv.conf.
bool TunnelService::pointDns(bool ipv6, std::string& why) {
  struct stat st {};
  if (::stat(kResolvedMarker, &st) == 0) {
    JournalEntry entry;
    entry.kind = JournalEntry::Kind::Resolved;
    entry.name = name_;
    // One entry covers the three resolvectl calls below, even if they fail halfway, since its undo
    // is a single revert of the link.
    if (!journal_.append(entry)) {
      why = "cannot write the journal";
      return false;
    }
    std::vector<std::string> dns{"dns", name_, kTunPeer4};
    if (ipv6) dns.push_back(kTunPeer6);
    // The routing domain "~." sends lookups for all names to this link's servers. A call that
    // times out returns -1 and counts as a failure.
    if (runTool(kResolvectl, dns) != 0 || runTool(kResolvectl, {"domain", name_, "~."}) != 0 ||
        runTool(kResolvectl, {"default-route", name_, "yes"}) != 0) {
      why = "resolvectl could not set the tunnel's DNS";
      return false;
    }
    return true;
  }
  std::string error;
  const auto current = readResolvConf(kResolvConfPath, error);
  if (!current) {
    why = error;
    return false;
  }
  // The copy exists before the journal names it, so an undo always finds it.
  if (!writePrivateFile(kSavedResolvConfName, *current)) {
    why = "cannot save the DNS configuration";
    return false;
  }
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::ResolvConf;
  // undoEntry() compares this digest with the saved copy and leaves resolv.conf alone when they
  // differ.
  entry.digest = contentDigest(*current);
  if (!journal_.append(entry)) {
    why = "cannot write the journal";
    return false;
  }
  if (!rewriteInPlace(kResolvConfPath, tunnelResolvConf(ipv6), error)) {
    why = error;
    return false;
  }
  return true;
}

bool TunnelService::listen(std::string& why) {
  // Also advances generation_, so it has to come before the handlers capture it.
  dropConnections();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot open the handover socket: ") + std::strerror(errno);
    return false;
  }
  socketName_ = randomSocketName();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero byte left at sun_path[0] makes the name abstract, so no file is created for it.
  std::memcpy(addr.sun_path + 1, socketName_.data(), socketName_.size());
  // An abstract name ends where the length says, so this has to be exact: 2 + 1 + 34 = 37. With
  // sizeof addr the padding zeros would belong to the name, and it would no longer match the one
  // in the answer.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName_.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    why = std::string("cannot listen on the handover socket: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // From here on listener_ owns the descriptor and closes it.
  listener_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  const unsigned generation = generation_;
  handoverTimer_.expires_after(handoverLimit);
  handoverTimer_.async_wait([this, generation](const asio::error_code& ec) {
    // The timer may expire just as a client is accepted. That leaves generation_ unchanged but
    // resets listener_, so the null check is what stops the undo then.
    if (ec || generation != generation_ || !listener_) return;
    log_.write("no client took the tunnel in time");
    undoAll();
  });
  waitForPeer();
  return true;
}

// Arms the wait again after each refusal or failure. The timer from listen() keeps running
// meanwhile, so refused peers do not extend the time limit.
void TunnelService::waitForPeer() {
  const unsigned generation = generation_;
  listener_->async_wait(
      asio::posix::stream_descriptor::wait_read, [this, generation](const asio::error_code& ec) {
        if (ec || generation != generation_ || !listener_) return;
        const int c =
            ::accept4(listener_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return waitForPeer();
        ucred peer{};
        socklen_t len = sizeof peer;
        // An abstract socket has no file permissions, so the uid that the kernel reports for the
        // peer decides who gets the device: peerUid_ or root.
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            (peer.uid != peerUid_ && peer.uid != 0)) {
          log_.writeRefusal("refused the tunnel to user " + std::to_string(peer.uid));
          ::close(c);
          return waitForPeer();
        }
        // The client receives a duplicate, and tunFd_ stays open here as well.
        if (!proto::handover::sendWithDescriptor(c, std::string(proto::handover::kTunLine) + "\n",
                                                 tunFd_)) {
          log_.write("cannot hand over the tunnel");
          ::close(c);
          return waitForPeer();
        }
        // One client: nobody else may connect from now on.
        asio::error_code ignored;
        handoverTimer_.cancel();
        listener_->close(ignored);
        listener_.reset();
        client_ = std::make_unique<asio::posix::stream_descriptor>(io_, c);
        log_.write("handed " + name_ + " to pid " + std::to_string(peer.pid));
        readClient();
      });
}

// The handler shares ownership of `buffer`, which keeps it alive until the read completes. A read
// cut off by dropConnections() ends at the first check and is not mistaken for a lost client.
void TunnelService::readClient() {
  const unsigned generation = generation_;
  auto buffer = std::make_shared<std::array<char, 256>>();
  client_->async_read_some(asio::buffer(*buffer),
                           [this, generation, buffer](const asio::error_code& ec, std::size_t n) {
                             if (generation != generation_ || !client_) return;
                             if (ec)
                               return onDrop(ec == asio::error::eof ? "closed" : ec.message());
                             clientBuffer_.append(buffer->data(), n);
                             std::size_t nl;
                             // One read may bring several lines or part of one; an unfinished rest
                             // waits in clientBuffer_.
                             while ((nl = clientBuffer_.find('\n')) != std::string::npos) {
                               std::string line = clientBuffer_.substr(0, nl);
                               clientBuffer_.erase(0, nl + 1);
                               if (!line.empty() && line.back() == '\r') line.pop_back();
                               onClientLine(line);
                               // onClientLine() may have ended the tunnel and reset client_, which
                               // readClient() would then dereference.
                               if (generation != generation_ || !client_) return;
                             }
                             // Applies to the unfinished rest alone: 256 waiting bytes pass, 257
                             // do not.
                             if (clientBuffer_.size() > kMaxClientLine)
                               return onDrop("sent a line too long");
                             readClient();
                           });
}

void TunnelService::onClientLine(const std::string& line) {
  if (line != proto::handover::kCloseLine) return;  // nothing else is said on this socket
  // Taken out of client_ first, because undoAll() closes client_ and the answer still has to go
  // out on this socket.
  const int fd = client_->release();
  client_.reset();
  log_.write("tunnel " + name_ + " closed by its client");
  undoAll();
  // Sent after the undo, so the client does not get the answer while the tunnel is still being
  // taken down.
  sendText(fd, std::string(proto::handover::kClosedLine) + "\n");
  ::close(fd);
}

// With the kill switch on, the journal is kept, so close() can undo the block later or open() can
// replace it.
void TunnelService::onDrop(const std::string& why) {
  dropConnections();
  if (!killSwitch_) {
    log_.write("the tunnel's client went away (" + why + "); undoing the tunnel");
    undoAll();
    return;
  }
  log_.write("the tunnel's client went away (" + why + "); traffic stays blocked");
  // The device goes (and its routes with it) even if the client's process still holds a copy;
  // the unreachable routes, the node routes and the DNS change stay until told otherwise.
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  const unsigned index = ::if_nametoindex(name_.c_str());
  // Looked up afresh by name; an interface of that name that is not a TUN device is left alone.
  if (index != 0 && isTunDevice(name_)) {
    netlink_.change(nl::buildLinkDelete(static_cast<int>(index)));
  }
  state_ = State::Blocked;
}

// Takes back the changes recorded in a journal file on disk, with a netlink socket and journal of
// its own, so it needs no TunnelService.
void undoLeftoverJournal(HelperLog& log) {
  auto loaded = Journal::load(kJournalFileName);
  if (!loaded.found) return;
  if (!loaded.error.empty()) {
    // Not written by the helper (the directory is the user's): never acted on.
    log.write("ignored and removed a journal that is not the helper's own: " + loaded.error);
    ::unlink(kJournalFileName);
    return;
  }
  nl::Socket netlink;
  Journal journal;
  journal.adopt(std::move(loaded.entries));
  // Counts the entries to be undone, including those whose undo then reports a failure.
  const auto count = journal.entries().size();
  journal.undoAll([&](const JournalEntry& e) {
    undoEntry(netlink, e, [&](const std::string& line) { log.write(line); });
  });
  log.write("undid " + std::to_string(count) + " change(s) left by an earlier run" +
            (loaded.skippedLines
                 ? " (" + std::to_string(loaded.skippedLines) + " unreadable line(s) skipped)"
                 : ""));
}

}  // namespace orvik
