#include "engine/server.h"

#include <future>
#include <thread>

namespace engine {

namespace {

// How long past the grace the open streams' answers may take to go out,
// and then the connections to close.
constexpr std::chrono::seconds kAnswerTime{3};

}  // namespace

sys::Result<std::unique_ptr<Server>> Server::Start(net::Listening listener, Settings settings, int loops) {
  if (loops <= 0) loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::unique_ptr<Server> s(new Server(std::move(settings)));
  std::vector<Worker*> workers;
  for (int i = 0; i < loops; i++) {
    auto loop = EventLoop::New();
    if (!loop.ok()) return loop.error();
    s->workers_.push_back(std::make_unique<Worker>(&s->settings_, std::move(*loop)));
    workers.push_back(s->workers_.back().get());
  }
  workers.front()->TrimMemory();
  EventLoop* home = workers.front()->loop();
  s->acceptor_ = std::make_unique<Acceptor>(std::move(listener), &s->settings_, workers, home);
  Acceptor* acceptor = s->acceptor_.get();
  home->Post([acceptor] { acceptor->Start(); });
  for (Worker* w : workers) w->Start();
  return s;
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::promise<void> stopped;
    Acceptor* acceptor = acceptor_.get();
    workers_.front()->loop()->Post([acceptor, &stopped] {
      acceptor->Stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  for (auto& w : workers_) w->BeginShutdown();
  auto closedBy = [&](std::chrono::steady_clock::time_point when) {
    bool all = true;
    for (auto& w : workers_) all = w->WaitClosed(when) && all;
    return all;
  };
  if (!closedBy(deadline)) {
    // The grace is over: what is still open is answered or reset; the
    // answers wait for the store, which takes moments.
    for (auto& w : workers_) w->CancelAll();
    if (!closedBy(std::chrono::steady_clock::now() + kAnswerTime)) {
      // A peer that reads nothing holds its connection: closed anyway, so
      // that no call outlives its loop.
      for (auto& w : workers_) w->CloseAll();
      closedBy(std::chrono::steady_clock::now() + kAnswerTime);
    }
  }
  for (auto& w : workers_) w->Stop();
  for (auto& w : workers_) w->Join();
}

}  // namespace engine
