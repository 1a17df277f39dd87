// The lwIP side: Debian's liblwip as a netif over the TUN descriptor, with a TCP listener on any
// address, port 80, that serves the benchmark's requests from its callbacks.
//
// Debian builds lwIP with its Unix port (NO_SYS=0: a thread of its own for timers, and a core lock
// that every call into the stack holds) and fixed options: TCP_MSS 1460, a 64 KiB window and send
// buffer. Those cannot be changed without building lwIP ourselves, so a 9000-byte MTU does not
// give it larger segments.
//
// lwIP's IPv4 input takes only packets addressed to one of its netifs, and a tunnel's packets go
// to any address. So the reader hands TCP segments straight to tcp_input() after filling in the
// per-packet state that ip4_input() would; a listener bound to the any address then takes them all.

// Debian's lwipopts.h declares the core lock functions without C linkage of their own.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "tun_stack.h"

namespace tunstack {
namespace {

int tunFd = -1;
netif tunNetif;

err_t writeToTun(netif*, pbuf* p, const ip4_addr_t*) {
  iovec parts[16];
  int count = 0;
  for (pbuf* q = p; q != nullptr && count < 16; q = q->next) parts[count++] = {q->payload, q->len};
  // Debian's build hands over each packet in one pbuf; a chain would do as well. A write the
  // kernel refuses is a lost packet, which TCP retransmits.
  (void)!writev(tunFd, parts, count);
  return ERR_OK;
}

err_t initNetif(netif* n) {
  n->name[0] = 't';
  n->name[1] = 'n';
  n->output = writeToTun;
  return ERR_OK;
}

// One accepted connection: the request as it arrives, then the transfer it asked for.
struct Session {
  uint8_t request[kRequestSize];
  size_t requestBytes = 0;
  uint64_t length = 0, done = 0;
  bool intact = true, answered = false;
  uint8_t kind() const { return request[0]; }
  bool haveRequest() const { return requestBytes == kRequestSize; }
};

void answer(tcp_pcb* pcb, Session* s, uint8_t verdict) {
  s->answered = true;
  tcp_write(pcb, &verdict, 1, TCP_WRITE_FLAG_COPY);
}

// Queues as much of a download as lwIP's send buffer takes; onSent calls again as it drains.
void pump(tcp_pcb* pcb, Session* s) {
  while (s->done < s->length) {
    size_t room = std::min<size_t>(tcp_sndbuf(pcb), kMaxChunk);
    if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
    uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(room, s->length - s->done));
    bool more = s->done + n < s->length;
    if (tcp_write(pcb, pattern(s->done), n,
                  TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0)) != ERR_OK) {
      break;
    }
    s->done += n;
  }
}

void consume(Session* s, const uint8_t* data, size_t size) {
  if (!s->haveRequest()) {
    size_t n = std::min(size, kRequestSize - s->requestBytes);
    std::memcpy(s->request + s->requestBytes, data, n);
    s->requestBytes += n;
    data += n;
    size -= n;
    if (!s->haveRequest()) return;
    for (size_t i = 1; i < kRequestSize; ++i) s->length = s->length << 8 | s->request[i];
  }
  if (size == 0) return;
  if (s->kind() != kUpload || s->done + size > s->length ||
      std::memcmp(data, pattern(s->done), size) != 0) {
    s->intact = false;
  }
  s->done += size;
}

void endSession(tcp_pcb* pcb, Session* s) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  delete s;
}

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* s = static_cast<Session*>(arg);
  if (p == nullptr) {  // the client closed: so do we
    endSession(pcb, s);
    if (tcp_close(pcb) != ERR_OK) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return err;
  }
  for (pbuf* q = p; q != nullptr; q = q->next)
    consume(s, static_cast<uint8_t*>(q->payload), q->len);
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  if (s->haveRequest() && !s->answered) {
    if (s->kind() == kHello) answer(pcb, s, kVerified);
    if (s->kind() == kUpload && s->done >= s->length) {
      answer(pcb, s, s->intact ? kVerified : kMismatch);
    }
    if (s->kind() == kDownload && s->done == 0) pump(pcb, s);
  }
  tcp_output(pcb);
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
  auto* s = static_cast<Session*>(arg);
  if (s->haveRequest() && s->kind() == kDownload) {
    pump(pcb, s);
    tcp_output(pcb);
  }
  return ERR_OK;
}

void onError(void* arg, err_t) { delete static_cast<Session*>(arg); }  // the pcb is gone already

err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, new Session);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onError);
  return ERR_OK;
}

// What ip4_input() does for a TCP segment addressed to us, minus the "to us" check. Runs under
// the core lock.
void deliver(const uint8_t* packet, size_t size) {
  if (size < 20 || packet[0] >> 4 != 4 || packet[9] != IP_PROTO_TCP) return;
  size_t headerSize = (packet[0] & 0x0f) * 4u;
  size_t total = static_cast<size_t>(packet[2]) << 8 | packet[3];
  bool fragment = (packet[6] & 0x3f) != 0 || packet[7] != 0;
  if (headerSize < 20 || total > size || total < headerSize + 20 || fragment) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet, static_cast<u16_t>(total));
  auto* header = static_cast<const ip_hdr*>(p->payload);
  ip_data.current_netif = &tunNetif;
  ip_data.current_input_netif = &tunNetif;
  ip_data.current_ip4_header = header;
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(headerSize);
  ip_addr_copy_from_ip4(ip_data.current_iphdr_src, header->src);
  ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, header->dest);
  pbuf_remove_header(p, headerSize);
  tcp_input(p, &tunNetif);
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

[[noreturn]] void readTun() {
  static uint8_t packet[65536];
  for (;;) {
    ssize_t n = read(tunFd, packet, sizeof packet);
    if (n <= 0) continue;  // EINTR; the device lives as long as the process
    LOCK_TCPIP_CORE();
    deliver(packet, static_cast<size_t>(n));
    UNLOCK_TCPIP_CORE();
  }
}

clockid_t threadClock(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) throw std::runtime_error("no thread CPU clock");
  return clock;
}

}  // namespace

std::vector<clockid_t> startLwipStack(int fd, int mtu) {
  tunFd = fd;
  // tcpip_init's callback runs on lwIP's own thread: its clock is taken there.
  std::promise<clockid_t> lwipThread;
  tcpip_init(
      [](void* arg) {
        static_cast<std::promise<clockid_t>*>(arg)->set_value(threadClock(pthread_self()));
      },
      &lwipThread);
  std::vector<clockid_t> clocks{lwipThread.get_future().get()};

  LOCK_TCPIP_CORE();
  ip4_addr_t addr, mask, gateway;
  ip4_addr_set_u32(&addr, PP_HTONL(kTunPeerHost));
  ip4_addr_set_u32(&mask, PP_HTONL(0xFFFFFFFCu));
  ip4_addr_set_zero(&gateway);
  netif_add(&tunNetif, &addr, &mask, &gateway, nullptr, initNetif, tcpip_input);
  tunNetif.mtu = static_cast<u16_t>(mtu);
  netif_set_default(&tunNetif);
  netif_set_up(&tunNetif);
  netif_set_link_up(&tunNetif);
  tcp_pcb* listener = tcp_new();
  bool listening = listener != nullptr && tcp_bind(listener, IP_ADDR_ANY, 80) == ERR_OK &&
                   (listener = tcp_listen(listener)) != nullptr;
  if (listening) tcp_accept(listener, onAccept);
  UNLOCK_TCPIP_CORE();
  if (!listening) throw std::runtime_error("lwIP: cannot listen on port 80");

  std::thread reader(readTun);
  clocks.push_back(threadClock(reader.native_handle()));
  reader.detach();
  return clocks;
}

}  // namespace tunstack
