/*
 * Reads the command line into Options and checks it, reporting the first problem as text instead
 * of throwing. Listen addresses go through parseEndpoint, which accepts only literal loopback
 * addresses, and Endpoint::text writes them back in the same form for logs and links. Parsing has
 * two stages: a loop that stores what was given, then defaults and required values, which differ
 * between admin and service mode.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cctype>

namespace velmora::devservice {

// A colon in the host marks IPv6, which needs brackets to keep the port apart: host ::1 and port
// 8443 give [::1]:8443.
std::string Endpoint::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// On failure the result is empty and error holds the reason; on success error is left alone.
std::optional<Endpoint> parseEndpoint(const std::string& text, std::string& error) {
  Endpoint ep;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [address]:port in " + text;
      return std::nullopt;
    }
    // For [::1]:8443 the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    ep.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // More than one colon means an IPv6 address without brackets, such as ::1:8443, where the
    // start of the port would be ambiguous.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "expected host:port in " + text;
      return std::nullopt;
    }
    ep.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // Five characters at most, all digits by the loop below, keep stoi from throwing or overflowing:
  // the largest input is 99999, which the range check then refuses.
  if (portText.empty() || portText.size() > 5) {
    error = "bad port in " + text;
    return std::nullopt;
  }
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      error = "bad port in " + text;
      return std::nullopt;
    }
  }
  ep.port = std::stoi(portText);
  if (ep.port > 65535) {
    error = "bad port in " + text;
    return std::nullopt;
  }
  // Dev-only pages (payment confirmation among them) must never face a network.
  unsigned char buf[16];
  // inet_pton parses literals and never resolves names, so localhost ends in the last branch. It
  // writes 4 bytes for IPv4 and 16 for IPv6, and the buffer holds either.
  if (inet_pton(AF_INET, ep.host.c_str(), buf) == 1) {
    if (buf[0] != 127) {
      error = ep.host + " is not a loopback address";
      return std::nullopt;
    }
  } else if (inet_pton(AF_INET6, ep.host.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoop6) == false) {
      error = ep.host + " is not a loopback address";
      return std::nullopt;
    }
  } else {
    error = "listen on a literal loopback address (127.0.0.1 or ::1), not " + ep.host;
    return std::nullopt;
  }
  return ep;
}

// Printed by --help and after an option problem. The defaults quoted here are plain text and must
// be kept in step with the ones set in parseOptions.
std::string usage() {
  return R"(Usage: velmora-devservice [options]
       velmora-devservice admin --db <sqlite file> [--seed <json file>] <command> ...

The development service: the client's HTTPS JSON interface on loopback, with accounts, lines,
orders and extras kept in SQLite.

Options:
  --listen <host:port>       HTTPS address (loopback only; repeatable). Default 127.0.0.1:8443.
                             IPv6 in brackets, e.g. --listen [::1]:8443.
  --http-listen <host:port>  Plain HTTP address serving only /generate_204 and /cdn-cgi/trace.
                             Default 127.0.0.1:18204; "off" disables it.
  --tls-cert <pem>           Server certificate chain (PEM), e.g. from scripts/dev-env. Required.
  --tls-key <pem>            Private key of the certificate (PEM). Required.
  --db <sqlite file>         Database file; created when missing. Required.
  --app-key <text>           Application key the clients send as X-App-Key. Required.
  --api-secret <16 bytes>    Shared secret: signature, answer cipher key and IV. Required.
  --seed <json file>         Lines, nodes, plans and texts. Default: the built-in seed.
  --public-origin <url>      Origin used in links the service hands out (payment pages).
                             Default https://<first --listen>.
  --log-level <level>        error, warn, info (default) or debug.
  --log-file <path>          Also append the log to this file. E-mail codes appear in the log
                             as "code for <address>: <digits>".
  --print-seed               Print the built-in seed and exit.
  --help                     Show this text and exit.

Admin commands (work on the database file directly; the service may keep running):
  create-account <e-mail> <password>         Add a signed-up account; prints its uid.
  list-feedback                              Print every feedback entry as JSON lines.
  list-devices                               Print every device with its last report as JSON
                                             lines.
  reply-feedback <feedback id> <text>        Store a support reply.
  set-membership <e-mail|uid> <group id> <duration>
                                             duration: <n>d or <n>m from now, forever, expired
                                             (lapsed a minute ago) or none (remove).
  fault <path> <fail|lose|hang> [count] [seconds]
                                             The path's next answers (count, default 1) fail,
                                             are lost after the work is done, or hang (seconds).
  clear-faults                               Remove every fault.
  new-day <e-mail|uid>                       Reopen today's check-in and daily benefit.
  add-lottery-wins <e-mail|uid> <count>      Add won draws in earlier cycles.
)";
}

std::string parseOptions(const std::vector<std::string>& args, Options& out) {
  std::size_t i = 0;
  // Recognised only as the first word; anywhere else "admin" is treated like any other argument.
  if (!args.empty() && args[0] == "admin") {
    out.admin = true;
    i = 1;
  }
  // Tells "off" from an option that was not given: both leave httpListen empty, but only the
  // second gets the default address.
  bool httpSet = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances the shared index past the value, so the loop does not read it again as an option.
    // The next word is taken whatever it looks like, even with a leading dash.
    auto value = [&](std::string& target) -> std::string {
      if (i + 1 >= args.size()) return a + " needs a value";
      target = args[++i];
      return {};
    };
    std::string problem;
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--print-seed") {
      out.printSeed = true;
    } else if (a == "--listen" || a == "--http-listen") {
      std::string text;
      if (auto p = value(text); !p.empty()) return p;
      if (a == "--http-listen" && text == "off") {
        httpSet = true;
        out.httpListen.reset();
        continue;
      }
      std::string error;
      auto ep = parseEndpoint(text, error);
      if (!ep) return a + ": " + error;
      if (a == "--listen") {
        // Each --listen adds an address, while a repeated --http-listen replaces the earlier one.
        out.listen.push_back(*ep);
      } else {
        out.httpListen = *ep;
        httpSet = true;
      }
    } else if (a == "--tls-cert") {
      problem = value(out.tlsCert);
    } else if (a == "--tls-key") {
      problem = value(out.tlsKey);
    } else if (a == "--db") {
      problem = value(out.db);
    } else if (a == "--app-key") {
      problem = value(out.appKey);
    } else if (a == "--api-secret") {
      problem = value(out.apiSecret);
    } else if (a == "--seed") {
      problem = value(out.seedFile);
    } else if (a == "--public-origin") {
      problem = value(out.publicOrigin);
    } else if (a == "--log-file") {
      problem = value(out.logFile);
    } else if (a == "--log-level") {
      std::string level;
      problem = value(level);
      // Skipped when the value is missing, so that message is not replaced by this one.
      if (problem.empty() && !parseLogLevel(level, out.logLevel)) {
        problem = "--log-level must be error, warn, info or debug";
      }
    } else if (out.admin && (a.empty() || a[0] != '-' || !out.adminArgs.empty())) {
      out.adminArgs.push_back(a);
    } else {
      return "unknown option " + a;
    }
    if (!problem.empty()) return problem;
  }
  // Both only print text and exit, so they must work without the required options.
  if (out.help || out.printSeed) return {};
  if (out.admin) {
    // Admin mode returns before the service checks, so it needs neither certificate nor keys.
    if (out.db.empty()) return "admin commands need --db";
    if (out.adminArgs.empty()) return "admin needs a command";
    return {};
  }
  if (out.listen.empty()) out.listen.push_back(Endpoint{"127.0.0.1", 8443});
  if (!httpSet) out.httpListen = Endpoint{"127.0.0.1", 18204};
  if (out.tlsCert.empty() || out.tlsKey.empty()) return "--tls-cert and --tls-key are required";
  if (out.db.empty()) return "--db is required";
  if (out.appKey.empty()) return "--app-key is required";
  // Counts bytes, not characters: 16 letters of which one takes two bytes in UTF-8 make 17 and are
  // refused.
  if (out.apiSecret.size() != 16) return "--api-secret must be exactly 16 bytes";
  if (out.publicOrigin.empty()) out.publicOrigin = "https://" + out.listen.front().text();
  while (!out.publicOrigin.empty() && out.publicOrigin.back() == '/') out.publicOrigin.pop_back();
  return {};
}

}  // namespace velmora::devservice
