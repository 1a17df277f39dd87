/*
 * Turns the command line into either one admin command on the database or a running HTTPS service
 * with an optional plain HTTP listener. Each listener feeds the same Service: an httplib request
 * is copied into the transport-neutral HttpRequest, handled, and the answer copied back. The
 * signal mask and the bound sockets come before the threads, which inherit the one and serve the
 * other. The main thread then waits for SIGINT or SIGTERM, stops the servers and joins their
 * threads.
 */
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "admin.h"
#include "options.h"
#include "schema.h"
#include "service.h"

using namespace velmora::devservice;

namespace {

HttpRequest toRequest(const httplib::Request& in, bool secure) {
  HttpRequest out;
  out.method = in.method;
  out.path = in.path;
  // The query is a multimap, so ?a=1&a=2 keeps both values; headers go into a map, where emplace
  // ignores a key that is already there.
  for (const auto& [k, v] : in.params) out.query.emplace(k, v);
  for (const auto& [k, v] : in.headers) out.headers.emplace(k, v);  // first value wins
  out.body = in.body;
  out.remoteAddr = in.remote_addr;
  out.secure = secure;
  return out;
}

void install(httplib::Server& server, Service& service, Logger& log, bool secure) {
  // Runs on the server's own threads and holds the service by reference, so the service must
  // outlive the server. The copied flag is how the service learns which kind of listener took the
  // request.
  auto handler = [&service, secure](const httplib::Request& req, httplib::Response& res) {
    HttpResponse answer = service.handle(toRequest(req, secure));
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // An empty content type means an answer without a body; with a status of 400 or more, the
    // error handler below then fills in an envelope.
    if (!answer.contentType.empty()) res.set_content(answer.body, answer.contentType.c_str());
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // 256 KiB reaches the service, which refuses more than 64 KiB with an envelope; beyond that
  // the library stops reading and the error handler below still answers with an envelope.
  server.set_payload_max_length(256 * 1024);
  server.set_read_timeout(15, 0);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // An error the service answered itself already has a body and goes out unchanged; only
        // bare errors raised by the library get the envelope.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Json env = makeEnvelope(
            EnvelopeStyle::ErrCode, res.status == 413 ? err::kTooLarge : err::kBadRequest,
            res.status == 413 ? "request body too large" : "malformed request", nullptr);
        res.set_content(jsonText(env), "application/json; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_logger([&log, secure](const httplib::Request& req, const httplib::Response& res) {
    // Checked first so that no line is built when the level is warn or error.
    if (!log.enabled(LogLevel::Info)) return;
    log.write(LogLevel::Info, std::string(secure ? "https " : "http ") + req.method + " " +
                                  req.path + " -> " + std::to_string(res.status));
  });
}

// Returns the exit code: 0 when done, 1 when the command reports a problem, 2 when the seed file
// cannot be read. The caller must have passed parseOptions, which refuses an empty command,
// because a[0] is read unchecked.
int runAdmin(const Options& opt, Logger& log) {
  std::string seedText = builtinSeedText();
  if (!opt.seedFile.empty()) {
    std::ifstream in(opt.seedFile, std::ios::binary);
    if (!in) {
      log.write(LogLevel::Error, "cannot read seed " + opt.seedFile);
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    seedText = ss.str();
  }
  const Seed seed = parseSeed(seedText, "");
  Db db(opt.db);
  createSchema(db);
  const auto& a = opt.adminArgs;
  const std::int64_t nowSec = static_cast<std::int64_t>(std::time(nullptr));
  std::string problem;
  // Name and word count are matched together, the name itself counting as one. A known name with
  // the wrong number of arguments therefore falls through to the last branches.
  if (a[0] == "list-feedback" && a.size() == 1) {
    for (const auto& entry : admin::listFeedback(db)) std::cout << jsonText(entry) << "\n";
  } else if (a[0] == "list-devices" && a.size() == 1) {
    for (const auto& entry : admin::listDevices(db)) std::cout << jsonText(entry) << "\n";
  } else if (a[0] == "reply-feedback" && a.size() == 3) {
    std::int64_t id = 0;
    try {
      id = std::stoll(a[1]);
    } catch (...) {
      problem = "feedback id must be a number";
    }
    // Runs only after the id parsed, so a bad number leaves the feedback untouched.
    if (problem.empty()) problem = admin::replyFeedback(db, id, a[2], nowSec);
  } else if (a[0] == "set-membership" && a.size() == 4) {
    int group = 0;
    try {
      group = std::stoi(a[2]);
    } catch (...) {
      problem = "group id must be a number";
    }
    if (problem.empty()) problem = admin::setMembership(db, seed, a[1], group, a[3], nowSec);
  } else if (a[0] == "create-account" && a.size() == 3) {
    // ApiError does not derive from std::exception, so the handler in main would not catch it and
    // the process would terminate.
    try {
      std::cout << admin::createAccount(db, a[1], a[2], 120000, nowSec) << "\n";
    } catch (const ApiError& e) {
      problem = e.message;
    }
  } else if (auto extras = admin::runExtrasCommand(db, seed, a, nowSec)) {
    problem = *extras;
  } else {
    problem = "unknown admin command or wrong arguments (see --help)";
  }
  if (!problem.empty()) {
    std::cerr << "velmora-devservice admin: " << problem << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::string problem = parseOptions(std::vector<std::string>(argv + 1, argv + argc), opt);
  // Help is tested before the problem, so --help still prints the usage when a later argument is
  // wrong.
  if (opt.help) {
    std::cout << usage();
    return 0;
  }
  if (!problem.empty()) {
    std::cerr << "velmora-devservice: " << problem << "\n\n" << usage();
    return 2;
  }
  if (opt.printSeed) {
    std::cout << builtinSeedText();
    return 0;
  }
  // Declared outside the try block so that the catch at the end can still log.
  Logger log;
  log.setLevel(opt.logLevel);
  if (!opt.logFile.empty() && !log.openFile(opt.logFile)) {
    std::cerr << "velmora-devservice: cannot open log file " << opt.logFile << "\n";
    return 2;
  }
  try {
    if (opt.admin) return runAdmin(opt, log);

    std::string seedText = builtinSeedText();
    if (!opt.seedFile.empty()) {
      std::ifstream in(opt.seedFile, std::ios::binary);
      if (!in) {
        log.write(LogLevel::Error, "cannot read seed " + opt.seedFile);
        return 2;
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      seedText = ss.str();
    }
    // The seed text is either the built-in one or the whole --seed file; the two are not merged
    // here.
    Seed seed = parseSeed(seedText, opt.publicOrigin);
    Db db(opt.db);
    ServiceConfig config;
    config.appKey = opt.appKey;
    config.apiSecret = opt.apiSecret;
    config.publicOrigin = opt.publicOrigin;
    Service service(config, std::move(seed), db, log);

    // A client that hangs up mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by sigwait below, never by a server thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the threads start, since new threads inherit the mask. A thread with these
    // signals unblocked could receive one, and its default action would end the process without
    // the orderly stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::string> names;
    for (const auto& ep : opt.listen) {
      auto server = std::make_unique<httplib::SSLServer>(opt.tlsCert.c_str(), opt.tlsKey.c_str());
      if (!server->is_valid()) {
        log.write(LogLevel::Error, "cannot load the TLS certificate or key");
        return 2;
      }
      install(*server, service, log, true);
      // Binding happens before any thread exists, so a port already in use can simply return 2
      // with nothing to join.
      if (!server->bind_to_port(ep.host.c_str(), ep.port)) {
        log.write(LogLevel::Error, "cannot listen on " + ep.text());
        return 2;
      }
      names.push_back("https://" + ep.text());
      servers.push_back(std::move(server));
    }
    // Empty when --http-listen was "off".
    if (opt.httpListen) {
      auto server = std::make_unique<httplib::Server>();
      install(*server, service, log, false);
      if (!server->bind_to_port(opt.httpListen->host.c_str(), opt.httpListen->port)) {
        log.write(LogLevel::Error, "cannot listen on " + opt.httpListen->text());
        return 2;
      }
      names.push_back("http://" + opt.httpListen->text());
      servers.push_back(std::move(server));
    }
    std::vector<std::thread> threads;
    // The threads hold raw pointers; the servers vector keeps ownership and stays alive until
    // after the joins.
    for (auto& s : servers) threads.emplace_back([srv = s.get()] { srv->listen_after_bind(); });
    for (const auto& n : names) log.write(LogLevel::Info, "listening on " + n);
    log.write(LogLevel::Info, "ready");

    int sig = 0;
    sigwait(&signals, &sig);
    log.write(LogLevel::Info, "stopping");
    // stop makes listen_after_bind return, which lets the joins finish. Destroying a thread that
    // was not joined would terminate the process.
    for (auto& s : servers) s->stop();
    for (auto& t : threads) t.join();
    return 0;
  } catch (const std::exception& e) {
    log.write(LogLevel::Error, e.what());
    return 1;
  }
}
