/*
 * Runs each page request on a detached thread and brings its reply back in two steps. start()
 * enters the job in a map and launches the thread, which stores the reply there and calls notify;
 * complete() then takes the job out and calls its finish action. close() takes out whatever is
 * left, so an admitted job is finished by one of the two. The state under `mu` is shared with the
 * threads, and a separate count of running threads lets the destructor wait for them.
 */
#include "creature/shell/resource_queue.hpp"

#include <cctype>
#include <thread>

namespace quorvel::shell {

// The method is compared with its case, so "put" gets the smaller limit, as does a uri for which
// request_path gives no path.
std::size_t bridge_body_limit(std::string_view method, std::string_view uri) {
  auto path = home::request_path(uri, false);
  if (method == "PUT" && path && path->starts_with("/database/")) return home::kDatabaseBodyLimit;
  return home::kBodyLimit;
}

Result<std::string> read_content(const ReadPiece& read, std::size_t limit) {
  std::string body;
  for (;;) {
    std::size_t at = body.size();
    body.resize(at + 65536);
    auto n = read(body.data() + at, 65536);
    if (!n.ok()) return n.error();
    // The buffer was grown by a full piece before the read and is cut back to what arrived; the
    // min keeps a larger reported count from leaving unread bytes in the body.
    body.resize(at + std::min<std::size_t>(*n, 65536));
    // Tested after each piece, so the body exceeds the limit by at most 65536 bytes before it is
    // given up. A body of exactly `limit` bytes passes.
    if (body.size() > limit) return fail("request body over the limit");
    if (*n == 0) return body;
  }
}

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char can hold.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

home::HttpReply bridge_error(int status, std::string_view text) {
  home::HttpReply r = home::text_reply(status, text);
  r.remove_header("Content-Length");
  return r;
}

home::HttpReply serve_resource(const home::Routes& routes, const home::HttpRequest& request) {
  // The routes run on a detached thread, where an escaping exception would end the whole process.
  try {
    return routes.serve(request);
  } catch (...) {
    return bridge_error(500, "resource handler failed");
  }
}

// When this returns false neither finish nor notify is called, so the caller has to answer the
// request.
bool ResourceQueue::start(std::shared_ptr<const home::Routes> routes, home::HttpRequest request, Finish finish,
                          Notify notify, bool gated, LateBody late) {
  std::uint64_t number, ticket = 0;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->stopped || s_->jobs.size() >= kResourceJobs) return false;
    number = ++s_->numbered;
    // Gated jobs pass in the order they were admitted.
    if (gated) ticket = s_->database_gate.ticket();
    s_->jobs.emplace(number, Job{std::move(finish), std::nullopt});
    // Counted apart from `jobs`, because close() empties the map while the threads go on.
    ++s_->running;
  }
  // The thread holds its own reference to the shared state: the last thread still has to release
  // the mutex after it has woken the destructor.
  std::thread([shared = s_, number, routes = std::move(routes), request = std::move(request),
               notify = std::move(notify), gated, ticket, late = std::move(late)]() mutable {
    std::optional<FifoGate::Pass> pass;
    if (gated) pass.emplace(shared->database_gate, ticket);
    home::HttpReply reply;
    Result<std::string> body = late.read ? late.read() : Result<std::string>(std::move(request.body));
    if (body.ok()) {
      request.body = std::move(*body);
      reply = serve_resource(*routes, request);
    } else {
      if (late.unreadable) late.unreadable(body.error().text);
      reply = bridge_error(400, "unreadable request");
    }
    late = {};
    // The pass ends before the reply is delivered, so a slow notify does not hold up the next
    // gated job.
    pass.reset();
    request = {};
    bool present = false;
    {
      std::lock_guard<std::mutex> g(shared->mu);
      auto it = shared->jobs.find(number);
      // A job no longer in the map was already answered by close(); its reply is dropped and
      // nobody is notified.
      if (it != shared->jobs.end()) {
        it->second.result = std::move(reply);
        present = true;
      }
    }
    // Called without the lock, since notify may lead straight into complete(), which takes it.
    // `running` still includes this thread, so the destructor also waits for notify to return.
    if (present) notify(number);
    std::lock_guard<std::mutex> g(shared->mu);
    --shared->running;
    shared->idle.notify_all();
  }).detach();
  return true;
}

void ResourceQueue::complete(std::uint64_t job) {
  Finish finish;
  std::optional<home::HttpReply> result;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    auto it = s_->jobs.find(job);
    // An unknown, already completed or unfinished job is ignored, so a late or repeated
    // notification does nothing.
    if (it == s_->jobs.end() || !it->second.result) return;
    finish = std::move(it->second.finish);
    result = std::move(it->second.result);
    s_->jobs.erase(it);
  }
  // Called after the lock is released, so the finish action may use the queue again.
  finish(std::move(result));
}

void ResourceQueue::close() {
  std::map<std::uint64_t, Job> taken;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->stopped = true;
    // Emptying the map under the lock means a later complete() finds nothing and no job is
    // finished twice.
    taken.swap(s_->jobs);
  }
  for (auto& [n, job] : taken) job.finish(std::nullopt);
}

std::size_t ResourceQueue::open_jobs() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->jobs.size();
}

bool ResourceQueue::wait_idle(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(s_->mu);
  return s_->idle.wait_for(g, d, [&] { return s_->running == 0; });
}

// Waits without a time limit, so it must not run on a job's own thread, whose count would then
// never drop.
ResourceQueue::~ResourceQueue() {
  close();
  // Handlers still running hold the routes; let them end before the host goes.
  std::unique_lock<std::mutex> g(s_->mu);
  s_->idle.wait(g, [&] { return s_->running == 0; });
}

}  // namespace quorvel::shell
