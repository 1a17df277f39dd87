#include "tunnel_service.h"

#include <dirent.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

using Kind = JournalEntry::Kind;

constexpr std::uint32_t kTunnelMetric4 = 0;
// IPv6 reads metric 0 as "the default, 1024"; 1 keeps deletes exact and still wins.
constexpr std::uint32_t kTunnelMetric6 = 1;
constexpr std::uint32_t kBlockMetric = 4000;
constexpr std::size_t kMaxClientLine = 256;
constexpr const char* kDnsSystem = "system";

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

Route halfRoute(const char* destination) {
  Route r;
  r.destination = address(destination);
  r.prefix = 1;
  r.metric = r.destination.family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
  return r;
}

// The routes that block everything the tunnel does not carry: they lose to the tunnel's own
// while it stands and take over when it goes.
std::vector<Route> blockRoutes() {
  std::vector<Route> out;
  for (const char* dst : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    auto r = halfRoute(dst);
    r.unreachable = true;
    r.metric = kBlockMetric;
    out.push_back(r);
  }
  return out;
}

// A socket the core asks to have marked: an IPv4 or IPv6 socket, nothing else.
bool markSocket(int fd) {
  struct stat st {};
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      (domain != AF_INET && domain != AF_INET6)) {
    return false;
  }
  const std::uint32_t mark = fw::kBypassMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace

TunnelService::TunnelService(asio::io_context& io, HelperLog& log, uid_t peerUid)
    : io_(io),
      log_(log),
      peerUid_(peerUid),
      journal_(kJournalPath),
      handoverTimer_(io),
      uplinkTimer_(io) {}

TunnelService::~TunnelService() {
  dropConnections();
  stopWatch();
  stopUplinkWatch();
  if (tunFd_ >= 0) ::close(tunFd_);
}

void TunnelService::undo(const JournalEntry& entry) {
  undoEntry(netlink_, firewall_, entry, [this](const std::string& line) { log_.write(line); });
}

bool TunnelService::journalHas(Kind kind) const {
  const auto& entries = journal_.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [kind](const JournalEntry& e) { return e.kind == kind; });
}

void TunnelService::dropConnections() {
  ++generation_;
  asio::error_code ec;
  handoverTimer_.cancel();
  if (listener_) listener_->close(ec);
  if (client_) client_->close(ec);
  if (protect_) protect_->close(ec);
  listener_.reset();
  client_.reset();
  protect_.reset();
  clientBuffer_.clear();
}

void TunnelService::undoAll() {
  dropConnections();
  stopWatch();
  stopUplinkWatch();
  // The device goes first (with its routes) only when our copy is the last descriptor; the
  // journal's link entry deletes it in any case.
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  journal_.undoAll([this](const JournalEntry& e) { undo(e); });
  state_ = State::Idle;
  name_.clear();
  recovered_ = false;
  holdOnClose_ = false;
  nodes_.clear();
  service_.clear();
  pinned_.clear();
  uplinkNets_.clear();
  uplink4_ = uplink6_ = proto::value::kNoDevice;
}

PolicyRecord TunnelService::policyRecord() const {
  return {killSwitch_, allowLan_, ipv6_, nodes_, service_};
}

bool TunnelService::applyFirewall(fw::Mode mode, std::string& why) {
  fw::Policy policy;
  policy.mode = mode;
  if (mode == fw::Mode::Connected) policy.tunnel = name_;
  policy.nodes = nodes_;
  policy.service = service_;
  policy.allowLan = allowLan_;
  // Read anew each time: the uplink's addresses may have changed since the last time.
  policy.uplinkNets = nl::connectedSubnets(netlink_, uplink4_, AF_INET);
  for (auto& net : nl::connectedSubnets(netlink_, uplink6_, AF_INET6)) {
    policy.uplinkNets.push_back(net);
  }
  uplinkNets_ = policy.uplinkNets;
  policy.tunnelDns = {address(kTunPeer4)};
  if (ipv6_) policy.tunnelDns.push_back(address(kTunPeer6));
  return firewall_.apply(policy, why);
}

std::string TunnelService::status() {
  namespace field = proto::field;
  namespace value = proto::value;
  proto::Reply reply;
  auto& f = reply.fields;
  f.emplace_back(field::kState, state_ == State::Idle   ? value::kIdle
                                : state_ == State::Open ? value::kOpen
                                                        : value::kBlocked);
  if (state_ != State::Idle) f.emplace_back(field::kName, name_);
  f.emplace_back(field::kFirewall, proto::onOff(firewall_.present()));
  f.emplace_back(field::kDropped, std::to_string(firewall_.droppedPackets().value_or(0)));
  f.emplace_back(field::kLan, proto::onOff(allowLan_));
  if (state_ != State::Idle) {
    bool dnsOurs = false;
    if (journalHas(Kind::ResolvConf)) {
      std::string error;
      const auto current = readResolvConf(kResolvConfPath, error);
      dnsOurs = current && isTunnelResolvConf(*current);
    } else if (journalHas(Kind::Resolved)) {
      // resolved forgets the settings of a link that is gone.
      dnsOurs = state_ == State::Open && ::if_nametoindex(name_.c_str()) != 0;
    }
    f.emplace_back(field::kDns, dnsOurs ? value::kTunnel : kDnsSystem);
    f.emplace_back(field::kIpv6, state_ == State::Open && ipv6_ ? value::kTunnel : value::kBlocked);
    f.emplace_back(field::kUplink4, uplink4_);
    f.emplace_back(field::kUplink6, uplink6_);
    const bool waiting = uplink4_ == value::kNoDevice && uplink6_ == value::kNoDevice;
    f.emplace_back(field::kNetwork, waiting ? value::kWaiting : value::kUp);
  }
  if (recovered_) f.emplace_back(field::kRecovered, value::kYes);
  return proto::formatReply(reply);
}

std::string TunnelService::policy(const std::vector<std::string>& arguments) {
  std::string error;
  const auto lan = parsePolicyRequest(arguments, error);
  if (!lan) return failure(proto::code::kBadArguments, error);
  const bool before = allowLan_;
  allowLan_ = *lan;
  if (state_ != State::Idle && before != allowLan_) {
    std::string why;
    if (!applyFirewall(state_ == State::Open ? fw::Mode::Connected : fw::Mode::Blocked, why)) {
      allowLan_ = before;  // the table in force is still the one before
      log_.write("tun.policy failed: " + why);
      return failure(proto::code::kTunFailed, "cannot change the firewall: " + why);
    }
    // The last policy line is what a crash would rebuild the block from.
    const auto& entries = journal_.entries();
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (entries[i].kind != Kind::Policy) continue;
      JournalEntry record = entries[i];
      record.policy.allowLan = allowLan_;
      if (!journal_.replace(i, record)) log_.write("cannot record the local-network choice");
      break;
    }
    log_.write(std::string("the local network is ") + (allowLan_ ? "allowed" : "blocked") +
               " from now on");
  }
  return proto::formatReply({.words = {proto::word::kPolicy}});
}

std::string TunnelService::hold() {
  if (state_ == State::Open && killSwitch_ && !holdOnClose_) {
    holdOnClose_ = true;
    log_.write("the next close of " + name_ + " keeps traffic blocked");
  }
  return proto::formatReply({.words = {proto::word::kHold}});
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

std::vector<Route> TunnelService::lookupServiceRoutes() {
  std::vector<Route> out;
  for (const auto& endpoint : service_) {
    const auto& dst = endpoint.address;
    if (std::any_of(out.begin(), out.end(), [&](const Route& r) { return r.destination == dst; })) {
      continue;
    }
    int error = 0;
    const auto found = nl::lookupRoute(netlink_, dst, error);
    char device[IF_NAMESIZE] = {};
    if (!found || found->type != RTN_UNICAST || found->oif <= 0 ||
        !::if_indextoname(static_cast<unsigned>(found->oif), device) ||
        isTunnelDeviceName(device)) {
      log_.write("no way to the service at " + dst.text() + " to keep for a block");
      continue;
    }
    Route route;
    route.destination = dst;
    route.prefix = static_cast<int>(dst.size() * 8);
    route.metric = dst.family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
    route.gateway = found->gateway;
    route.device = device;
    out.push_back(route);
  }
  return out;
}

std::string TunnelService::open(const std::vector<std::string>& arguments) {
  if (state_ == State::Open) return failure(proto::code::kBusy, "another client holds the tunnel");
  std::string error;
  const auto request = parseOpenRequest(arguments, error);
  if (!request) return failure(proto::code::kBadArguments, error);
  if (!netlink_.ok()) return failure(proto::code::kTunFailed, "cannot open a netlink socket");

  const bool replacing = state_ == State::Blocked;
  const std::size_t oldEntries = journal_.entries().size();
  OpenResult result;
  result.ipv6 = request->ipv6;
  // Read before anything changes; a kept block leaves the default routes as they were.
  result.egress4 = nl::defaultRouteDevice(netlink_, AF_INET);
  const std::string egress6 = nl::defaultRouteDevice(netlink_, AF_INET6);
  result.egress6 = request->ipv6 ? egress6 : proto::value::kNoDevice;
  uplink4_ = result.egress4;
  uplink6_ = egress6;
  nodes_ = request->nodes;
  service_ = request->service;
  pinned_ = request->pinned();
  ipv6_ = request->ipv6;
  killSwitch_ = request->killSwitch;
  if (request->allowLan) allowLan_ = *request->allowLan;
  std::string why;
  if (!build(*request, replacing, oldEntries, result, why)) {
    log_.write("tun.open failed: " + why);
    undoAll();
    return failure(proto::code::kTunFailed, why);
  }
  state_ = State::Open;
  recovered_ = false;
  holdOnClose_ = false;
  startUplinkWatch();
  log_.write("tunnel " + name_ + " is up");
  return formatOpenAnswer(result);
}

bool TunnelService::addRoute(const Route& route, std::string& why) {
  int oif = 0;
  if (!route.device.empty()) {
    oif = static_cast<int>(::if_nametoindex(route.device.c_str()));
    if (oif == 0) {
      why = "the device " + route.device + " is gone";
      return false;
    }
  }
  JournalEntry entry;
  entry.kind = Kind::Route;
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

bool TunnelService::addBlockRoutes(std::string& why) {
  for (const auto& r : blockRoutes()) {
    if (!addRoute(r, why)) return false;
  }
  return true;
}

// While blocked the client must still reach the service to fetch nodes: through the way that
// was looked up before the tunnel changed anything.
void TunnelService::addServiceRoutes() {
  std::vector<Route> routes;
  for (const auto& e : journal_.entries()) {
    if (e.kind == Kind::ServiceRoute) routes.push_back(e.route);
  }
  for (const auto& route : routes) {
    std::string why;
    if (!addRoute(route, why)) log_.write("cannot keep the way to the service: " + why);
  }
}

bool TunnelService::build(const OpenRequest& request, bool replacing, std::size_t oldEntries,
                          OpenResult& result, std::string& why) {
  // Looked up before anything below changes a route (a kept block has none of its own to them).
  const auto serviceRoutes = lookupServiceRoutes();
  const std::string name = freeTunnelDeviceName();
  if (name.empty()) {
    why = "no free device name";
    return false;
  }
  name_ = name;
  result.name = name;

  // The table goes in first, naming the device about to be made: nothing leaves outside the
  // tunnel while the routes are built, and a block being replaced stays blocked throughout.
  JournalEntry policy;
  policy.kind = Kind::Policy;
  policy.policy = policyRecord();
  std::vector<JournalEntry> records{policy};
  if (!journalHas(Kind::Firewall)) records.insert(records.begin(), JournalEntry{Kind::Firewall});
  for (const auto& route : serviceRoutes) {
    JournalEntry record;
    record.kind = Kind::ServiceRoute;
    record.route = route;
    records.push_back(record);
  }
  for (const auto& record : records) {
    if (!journal_.append(record)) {
      why = "cannot write the journal";
      return false;
    }
  }
  if (!applyFirewall(fw::Mode::Connected, why)) {
    why = "cannot set up the firewall: " + why;
    return false;
  }

  JournalEntry link;
  link.kind = Kind::Link;
  link.name = name;
  if (!journal_.append(link)) {
    why = "cannot write the journal";
    return false;
  }
  const int newFd = createTunDevice(name, why);
  if (newFd < 0) return false;
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = newFd;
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

  // The old block goes only now, with the new table and device standing. Its routes must go
  // before the node routes are looked up, or the lookups would find the block instead of the way
  // out. The table and the saved DNS configuration carry over; the blocked device is gone
  // already, and its name may be the new device's, which must stay.
  if (replacing) {
    journal_.undoFirst(
        oldEntries,
        [this, &name](const JournalEntry& entry) {
          if (entry.name == name || entry.route.device == name) return;
          undo(entry);
        },
        [](const JournalEntry& entry) {
          return entry.kind == Kind::Firewall || entry.kind == Kind::ResolvConf;
        });
  }

  for (const auto& node : request.pinned()) {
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
    route.prefix = static_cast<int>(node.size() * 8);
    route.metric = node.family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
    route.gateway = found->gateway;
    route.device = device;
    if (!addRoute(route, why)) return false;
  }

  for (const char* dst : {"0.0.0.0", "128.0.0.0"}) {
    auto r = halfRoute(dst);
    r.device = name;
    if (!addRoute(r, why)) return false;
  }
  for (const char* dst : {"::", "8000::"}) {
    auto r = halfRoute(dst);
    // Without IPv6 in the tunnel, IPv6 must not go around it either.
    if (request.ipv6) {
      r.device = name;
    } else {
      r.unreachable = true;
    }
    if (!addRoute(r, why)) return false;
  }
  if ((request.killSwitch || request.strictRoute) && !addBlockRoutes(why)) return false;
  if (!pointDns(request.ipv6, why)) return false;
  if (!listen(why)) return false;
  result.socket = socketName_;
  return true;
}

bool TunnelService::pointDns(bool ipv6, std::string& why) {
  std::string error;
  // A block being replaced pointed resolv.conf at the tunnel already; its saved copy stays the
  // one to restore.
  if (journalHas(Kind::ResolvConf)) {
    if (!rewriteInPlace(kResolvConfPath, tunnelResolvConf(ipv6), error)) {
      why = error;
      return false;
    }
    startWatch();
    return true;
  }
  struct stat st {};
  if (::stat(kResolvedMarker, &st) == 0) {
    JournalEntry entry;
    entry.kind = Kind::Resolved;
    entry.name = name_;
    if (!journal_.append(entry)) {
      why = "cannot write the journal";
      return false;
    }
    std::vector<std::string> dns{"dns", name_, kTunPeer4};
    if (ipv6) dns.push_back(kTunPeer6);
    if (runTool(kResolvectl, dns) != 0 || runTool(kResolvectl, {"domain", name_, "~."}) != 0 ||
        runTool(kResolvectl, {"default-route", name_, "yes"}) != 0) {
      why = "resolvectl could not set the tunnel's DNS";
      return false;
    }
    return true;
  }
  const auto current = readResolvConf(kResolvConfPath, error);
  if (!current) {
    why = error;
    return false;
  }
  // The copy exists before the journal names it, so an undo always finds it.
  if (!writePrivateFile(kSavedResolvConfPath, *current)) {
    why = "cannot save the DNS configuration";
    return false;
  }
  JournalEntry entry;
  entry.kind = Kind::ResolvConf;
  entry.digest = contentDigest(*current);
  if (!journal_.append(entry)) {
    why = "cannot write the journal";
    return false;
  }
  if (!rewriteInPlace(kResolvConfPath, tunnelResolvConf(ipv6), error)) {
    why = error;
    return false;
  }
  startWatch();
  return true;
}

void TunnelService::startWatch() {
  stopWatch();
  std::string why;
  if (!resolvWatch_.start(why)) {
    log_.write(why + "; a rewrite by another program goes unnoticed");
    return;
  }
  resolvWait_ = std::make_unique<asio::posix::stream_descriptor>(io_, resolvWatch_.fd());
  waitForWatch();
}

void TunnelService::stopWatch() {
  ++watchGeneration_;
  if (resolvWait_) {
    asio::error_code ec;
    resolvWait_->cancel(ec);
    resolvWait_->release();  // the watch owns the descriptor
    resolvWait_.reset();
  }
  resolvWatch_.stop();
}

void TunnelService::waitForWatch() {
  const unsigned generation = watchGeneration_;
  resolvWait_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [this, generation](const asio::error_code& ec) {
                            if (ec || generation != watchGeneration_ || !resolvWait_) return;
                            if (resolvWatch_.takeEvents()) checkResolvConf();
                            if (generation == watchGeneration_ && resolvWait_) waitForWatch();
                          });
}

// Another program wrote resolv.conf while the tunnel points it at itself: what it wrote is what
// the end of the tunnel must bring back, and the file is pointed back at the tunnel.
void TunnelService::checkResolvConf() {
  std::string error;
  const auto current = readResolvConf(kResolvConfPath, error);
  if (!current) {
    log_.write("cannot read the DNS configuration: " + error);
    return;
  }
  const std::string ours = tunnelResolvConf(ipv6_);
  if (*current == ours) return;
  if (!isTunnelResolvConf(*current) && !saveResolvConf(*current)) {
    log_.write("cannot save the rewritten DNS configuration; pointing it back all the same");
  }
  if (!rewriteInPlace(kResolvConfPath, ours, error)) {
    log_.write("cannot point the DNS configuration back at the tunnel: " + error);
    return;
  }
  log_.write(
      "the DNS configuration was rewritten by another program: kept for the end of the "
      "tunnel, pointed back at the tunnel");
}

// The new copy is named in the journal before it replaces the old one, and the old name goes
// only after: whenever a crash comes, one entry matches the copy on disk.
bool TunnelService::saveResolvConf(const std::string& content) {
  const auto& entries = journal_.entries();
  std::optional<std::size_t> old;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == Kind::ResolvConf) old = i;
  }
  JournalEntry entry;
  entry.kind = Kind::ResolvConf;
  entry.digest = contentDigest(content);
  if (old && entries[*old].digest == entry.digest) return true;
  if (!journal_.append(entry)) return false;
  if (!writePrivateFile(kSavedResolvConfPath, content)) {
    journal_.dropLast();
    return false;
  }
  if (old) journal_.remove(*old);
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
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            (peer.uid != peerUid_ && peer.uid != 0)) {
          log_.writeRefusal("refused the tunnel to user " + std::to_string(peer.uid));
          ::close(c);
          return waitForPeer();
        }
        // The protect channel: the peer keeps one end, the helper serves the other.
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, channel) != 0) {
          log_.write(std::string("cannot make the protect channel: ") + std::strerror(errno));
          ::close(c);
          return waitForPeer();
        }
        const std::array<int, 2> fds{tunFd_, channel[1]};
        const bool sent = proto::handover::sendWithDescriptors(
            c, std::string(proto::handover::kTunLine) + "\n", fds);
        ::close(channel[1]);
        if (!sent) {
          log_.write("cannot hand over the tunnel");
          ::close(channel[0]);
          ::close(c);
          return waitForPeer();
        }
        // One client: nobody else may connect from now on.
        asio::error_code ignored;
        handoverTimer_.cancel();
        listener_->close(ignored);
        listener_.reset();
        client_ = std::make_unique<asio::posix::stream_descriptor>(io_, c);
        protect_ = std::make_unique<asio::posix::stream_descriptor>(io_, channel[0]);
        log_.write("handed " + name_ + " to pid " + std::to_string(peer.pid));
        readClient();
        serveProtect();
      });
}

void TunnelService::serveProtect() {
  const unsigned generation = generation_;
  protect_->async_wait(
      asio::posix::stream_descriptor::wait_read, [this, generation](const asio::error_code& ec) {
        if (ec || generation != generation_ || !protect_) return;
        const int channel = protect_->native_handle();
        for (;;) {
          char request[8];
          alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
          iovec iov{request, sizeof request};
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          const ssize_t n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            // The core closed its end; the tunnel itself goes by the other socket.
            asio::error_code ignored;
            protect_->close(ignored);
            protect_.reset();
            return;
          }
          std::vector<int> fds;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
              int fd = -1;
              std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
              fds.push_back(fd);
            }
          }
          const bool wellFormed = n == 1 && request[0] == proto::handover::kProtectRequest &&
                                  !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && fds.size() == 1;
          const bool marked = wellFormed && markSocket(fds[0]);
          for (const int fd : fds) ::close(fd);
          if (!marked) log_.writeRefusal("refused to mark what is not one IP socket");
          const char answer = marked ? proto::handover::kProtected : proto::handover::kRefused;
          [[maybe_unused]] auto sent = ::send(channel, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        serveProtect();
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
  const int fd = client_->release();
  client_.reset();
  if (holdOnClose_ && killSwitch_) {
    log_.write("tunnel " + name_ + " closed by its client for a switch; traffic stays blocked");
    dropConnections();
    block();
  } else {
    log_.write("tunnel " + name_ + " closed by its client");
    undoAll();
  }
  sendText(fd, std::string(proto::handover::kClosedLine) + "\n");
  ::close(fd);
}

void TunnelService::onDrop(const std::string& why) {
  dropConnections();
  if (!killSwitch_) {
    log_.write("the tunnel's client went away (" + why + "); undoing the tunnel");
    undoAll();
    return;
  }
  log_.write("the tunnel's client went away (" + why + "); traffic stays blocked");
  block();
}

void TunnelService::block() {
  holdOnClose_ = false;
  // The block's table stands before the device goes, so nothing slips out in between.
  std::string error;
  if (!applyFirewall(fw::Mode::Blocked, error)) {
    log_.write("cannot swap in the blocking firewall (the routes still block): " + error);
  }
  // The device goes (and its routes with it) even if the client's process still holds a copy;
  // the unreachable routes, the node routes and the DNS change stay until told otherwise.
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  const unsigned index = ::if_nametoindex(name_.c_str());
  if (index != 0 && isTunDevice(name_)) {
    netlink_.change(nl::buildLinkDelete(static_cast<int>(index)));
  }
  addServiceRoutes();
  for (const auto& endpoint : service_) {
    if (std::find(pinned_.begin(), pinned_.end(), endpoint.address) == pinned_.end()) {
      pinned_.push_back(endpoint.address);
    }
  }
  state_ = State::Blocked;
}

// Our fixed names, whatever the journal said: the table, any orvikN TUN device, the unreachable
// half-defaults, and resolv.conf when it still holds the tunnel's servers.
void TunnelService::sweep() {
  std::string why;
  if (!firewall_.remove(why)) log_.write("cannot delete the firewall table: " + why);
  if (DIR* dir = ::opendir("/sys/class/net")) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      const unsigned index = ::if_nametoindex(name.c_str());
      if (isTunnelDeviceName(name) && index != 0 && isTunDevice(name)) {
        netlink_.change(nl::buildLinkDelete(static_cast<int>(index)));
      }
    }
    ::closedir(dir);
  }
  auto routes = blockRoutes();
  for (const char* dst : {"::", "8000::"}) {
    auto r = halfRoute(dst);
    r.unreachable = true;
    routes.push_back(r);
  }
  for (const auto& r : routes) netlink_.change(nl::buildRoute(RTM_DELROUTE, r, 0, false));
  std::string error;
  const auto saved = readPrivateFile(kSavedResolvConfPath);
  const auto current = readResolvConf(kResolvConfPath, error);
  if (saved && current && isTunnelResolvConf(*current) &&
      !rewriteInPlace(kResolvConfPath, *saved, error)) {
    log_.write("cannot restore the DNS configuration: " + error);
    return;
  }
  ::unlink(kSavedResolvConfPath);
}

void TunnelService::recover() {
  auto loaded = Journal::load(kJournalPath);
  if (!loaded.found) return;
  if (!loaded.error.empty()) {
    // Not written by the helper: never acted on, but nothing of ours is left half-applied.
    log_.write("ignored and removed a journal that is not the helper's own: " + loaded.error);
    ::unlink(kJournalPath);
    sweep();
    return;
  }
  // A last line cut short had not begun its change; any other unreadable line is damage.
  const bool damaged = loaded.skippedLines > (loaded.lastLineCut ? 1u : 0u);
  journal_.adopt(std::move(loaded.entries));
  const auto& entries = journal_.entries();
  const auto count = entries.size();
  std::optional<PolicyRecord> policy;
  std::string device;
  for (const auto& e : entries) {
    if (e.kind == Kind::Policy) policy = e.policy;
    if (e.kind == Kind::Link) device = e.name;
  }
  if (damaged || !policy || !policy->killSwitch || !netlink_.ok()) {
    undoAll();
    if (damaged) sweep();
    log_.write("undid " + std::to_string(count) + " change(s) left by an earlier run" +
               (loaded.skippedLines
                    ? " (" + std::to_string(loaded.skippedLines) + " unreadable line(s) skipped)"
                    : ""));
    return;
  }

  // The kill switch was on: the machine stays blocked as it was when the helper died.
  killSwitch_ = true;
  allowLan_ = policy->allowLan;
  ipv6_ = policy->ipv6;
  nodes_ = policy->nodes;
  service_ = policy->service;
  name_ = device.empty() ? proto::value::kNoDevice : device;
  uplink4_ = nl::defaultRouteDevice(netlink_, AF_INET);
  uplink6_ = nl::defaultRouteDevice(netlink_, AF_INET6);
  std::string why;
  if (!journalHas(Kind::Firewall)) {
    // Died before its first table: the table to come is recorded like any change.
    if (!journal_.append(JournalEntry{Kind::Firewall})) log_.write("cannot write the journal");
  }
  if (!applyFirewall(fw::Mode::Blocked, why)) {
    log_.write("cannot swap in the blocking firewall (the routes still block): " + why);
  }
  // The dead tunnel's device goes, with what belonged to it; the rest stays.
  journal_.undoFirst(
      journal_.entries().size(), [this](const JournalEntry& e) { undo(e); },
      [](const JournalEntry& e) {
        return !(e.kind == Kind::Link || e.kind == Kind::Resolved ||
                 (e.kind == Kind::Route && isTunnelDeviceName(e.route.device)));
      });
  if (!addBlockRoutes(why)) log_.write("cannot put the block back whole: " + why);
  addServiceRoutes();
  for (const auto& e : journal_.entries()) {
    if (e.kind == Kind::Route && !e.route.unreachable && !isTunnelDeviceName(e.route.device) &&
        e.route.prefix == static_cast<int>(e.route.destination.size() * 8)) {
      pinned_.push_back(e.route.destination);
    }
  }
  for (const auto& list : {nodes_, service_}) {
    for (const auto& endpoint : list) {
      if (std::find(pinned_.begin(), pinned_.end(), endpoint.address) == pinned_.end()) {
        pinned_.push_back(endpoint.address);
      }
    }
  }
  startUplinkWatch();
  if (journalHas(Kind::ResolvConf)) {
    startWatch();
    checkResolvConf();  // rewritten while no helper watched
  }
  state_ = State::Blocked;
  recovered_ = true;
  log_.write("an earlier run ended with the tunnel " + name_ +
             " up and the kill switch on: traffic stays blocked until the client reconnects or "
             "unblocks");
}

void TunnelService::startUplinkWatch() {
  stopUplinkWatch();
  std::string why;
  if (!uplinkWatch_.start(why)) {
    log_.write(why + "; the tunnel does not follow a change of network");
    return;
  }
  uplinkWait_ = std::make_unique<asio::posix::stream_descriptor>(io_, uplinkWatch_.fd());
  waitForUplink();
}

void TunnelService::stopUplinkWatch() {
  ++uplinkGeneration_;
  uplinkTimer_.cancel();
  if (uplinkWait_) {
    asio::error_code ec;
    uplinkWait_->cancel(ec);
    uplinkWait_->release();  // the watch owns the descriptor
    uplinkWait_.reset();
  }
  uplinkWatch_.stop();
}

void TunnelService::waitForUplink() {
  const unsigned generation = uplinkGeneration_;
  uplinkWait_->async_wait(
      asio::posix::stream_descriptor::wait_read, [this, generation](const asio::error_code& ec) {
        if (ec || generation != uplinkGeneration_ || !uplinkWait_) return;
        if (uplinkWatch_.takeEvents()) {
          // Each message pushes the look back: a burst is followed once, when it is over.
          uplinkTimer_.expires_after(uplinkSettle);
          uplinkTimer_.async_wait([this, generation](const asio::error_code& e) {
            if (!e && generation == uplinkGeneration_) followUplink();
          });
        }
        if (generation == uplinkGeneration_ && uplinkWait_) waitForUplink();
      });
}

// The network moved: each pinned address gets the way out the main table now gives it (never
// the tunnel), the table lets out to the new uplink's subnets, and the client learns the new
// devices. Our own changes come back as notifications too; they find nothing to do.
void TunnelService::followUplink() {
  if (state_ == State::Idle) return;
  std::vector<nl::RouteInfo> routes;
  for (const int family : {AF_INET, AF_INET6}) {
    netlink_.query(nl::buildRouteDump(family), [&](const nlmsghdr* h, std::size_t len) {
      if (auto r = nl::parseRoute(h, len)) routes.push_back(*r);
    });
  }
  std::vector<int> tunnels;
  for (const auto& r : routes) {
    char device[IF_NAMESIZE] = {};
    if (r.oif > 0 && ::if_indextoname(static_cast<unsigned>(r.oif), device) &&
        isTunnelDeviceName(device)) {
      tunnels.push_back(r.oif);
    }
  }

  bool moved = false;
  for (const auto& dst : pinned_) {
    const std::uint32_t metric = dst.family == AF_INET ? kTunnelMetric4 : kTunnelMetric6;
    const int full = static_cast<int>(dst.size() * 8);
    std::optional<Route> want;
    if (const auto path = nl::pickPath(routes, dst, tunnels, metric)) {
      char device[IF_NAMESIZE] = {};
      if (::if_indextoname(static_cast<unsigned>(path->oif), device)) {
        want = Route{.destination = dst,
                     .prefix = full,
                     .metric = metric,
                     .gateway = path->gateway,
                     .device = device};
      }
    }
    const auto& entries = journal_.entries();
    std::optional<std::size_t> current;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& r = entries[i].route;
      if (entries[i].kind == Kind::Route && r.destination == dst && r.prefix == full &&
          !r.unreachable && !isTunnelDeviceName(r.device)) {
        current = i;
      }
    }
    // The kernel drops a route whose device went down; the journal still names it.
    const bool standing =
        want && std::any_of(routes.begin(), routes.end(), [&](const nl::RouteInfo& r) {
          return r.table == RT_TABLE_MAIN && r.prefix == full && r.destination == dst &&
                 r.metric == metric && r.gateway == want->gateway &&
                 r.oif == static_cast<int>(::if_nametoindex(want->device.c_str()));
        });
    if (current && want && entries[*current].route == *want && standing) continue;
    if (current) {
      const Route old = entries[*current].route;
      netlink_.change(nl::buildRoute(RTM_DELROUTE, old, 0, false));  // gone already when down
      if (!journal_.remove(*current)) log_.write("cannot write the journal");
      moved = true;
    }
    if (want) {
      std::string why;
      if (!addRoute(*want, why)) log_.write("cannot pin " + dst.text() + ": " + why);
      moved = true;
      // A later block keeps the way to the service that stands now.
      for (std::size_t i = 0; i < journal_.entries().size(); ++i) {
        auto record = journal_.entries()[i];
        if (record.kind != Kind::ServiceRoute || record.route.destination != dst) continue;
        if (record.route == *want) continue;
        record.route = *want;
        if (!journal_.replace(i, record)) log_.write("cannot write the journal");
      }
    }
  }

  const std::string up4 = nl::defaultRouteDevice(netlink_, AF_INET);
  const std::string up6 = nl::defaultRouteDevice(netlink_, AF_INET6);
  const bool uplinkChanged = up4 != uplink4_ || up6 != uplink6_;
  const auto before = uplinkNets_;
  uplink4_ = up4;
  uplink6_ = up6;
  auto nets = nl::connectedSubnets(netlink_, uplink4_, AF_INET);
  for (auto& net : nl::connectedSubnets(netlink_, uplink6_, AF_INET6)) nets.push_back(net);
  if (!moved && !uplinkChanged && nets == before) return;

  std::string why;
  if (!applyFirewall(state_ == State::Open ? fw::Mode::Connected : fw::Mode::Blocked, why)) {
    log_.write("cannot let the new uplink through the firewall: " + why);
  }
  if (up4 == proto::value::kNoDevice && up6 == proto::value::kNoDevice) {
    log_.write("no network: waiting for one, traffic stays " +
               std::string(state_ == State::Open ? "in the tunnel" : "blocked"));
  } else {
    log_.write("the way out moved: uplink " + up4 + " / " + up6);
  }
  if (state_ == State::Open && client_ && (uplinkChanged || moved)) {
    sendText(client_->native_handle(),
             std::string(proto::handover::kUplinkWord) + " " + up4 + " " + up6 + "\n");
  }
}

}  // namespace orvik
